// The B2 bundle reader on arbitrary bundle bytes: the input is what the base64
// text decodes to, so the fuzzer works on the protobuf wire format directly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "serializer/serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string record = "B2\t-\t1700000000\ta`b`c_42_d::e`u\t\t\t\t\t" + quorvex::platform::Base64Encode(bytes);
  auto r = quorvex::serializer::Parse(quorvex::platform::Background(), record);
  if (r.Err && (!r.Records.empty() || r.Dropped == 0)) std::abort();
  for (const auto& m : r.Records) {
    std::string json = m.String();
    if (json.empty() || !nlohmann::json::accept(json)) std::abort();
  }
  return 0;
}
