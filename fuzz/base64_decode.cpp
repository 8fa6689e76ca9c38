// The base64 decoder's fast path (whole groups from placed tables) against the
// general byte-by-byte decoder: the same bytes out and the same error, or none,
// for any text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string fast = "left over", general;
  const quorvex::error fast_err = quorvex::platform::Base64Decode(text, &fast);
  const quorvex::error general_err = quorvex::platform::Base64DecodeGeneral(text, &general);
  if ((fast_err == nullptr) != (general_err == nullptr)) std::abort();
  if (fast_err && fast_err->String() != general_err->String()) std::abort();
  if (fast != general) std::abort();
  // What decodes encodes back to the canonical text of the same bytes.
  if (!general_err) {
    std::string again;
    if (quorvex::platform::Base64Decode(quorvex::platform::Base64Encode(general), &again) || again != general) std::abort();
  }
  return 0;
}
