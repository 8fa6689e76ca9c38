// Parse on arbitrary records (M, B2, H1 and anything else): no crash, and every
// result is consistent: an error means no records and at least one drop, and
// every record's JSON text is a non-empty, valid JSON document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "serializer/serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quorvex::serializer::Parse(quorvex::platform::Background(), in);
  if (r.Err && (!r.Records.empty() || r.Dropped == 0)) std::abort();
  for (const auto& m : r.Records) {
    std::string json = m.String();
    if (json.empty() || !nlohmann::json::accept(json)) std::abort();
  }
  return 0;
}
