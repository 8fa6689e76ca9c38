// Feeds arbitrary bytes to the decoder of Consul's key/value answers: it must
// return pairs or an error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/consul.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = quorvex::config::DecodeKVPairs(body);
  if (!got && quorvex::ErrorText(got.error()).rfind("invalid consul answer", 0) != 0) __builtin_trap();
  return 0;
}
