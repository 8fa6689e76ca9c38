// Feeds arbitrary bytes to the hcl reader of configuration files: it must
// return values or an error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/file_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = quorvex::config::ParseHCL(text);
  // Every error names where it happened.
  if (!got && quorvex::ErrorText(got.error()).rfind("line ", 0) != 0) __builtin_trap();
  return 0;
}
