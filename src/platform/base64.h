// Standard base64 (RFC 4648 alphabet, "=" padding).
// Decoding skips CR and LF, requires correct padding and reports the offset of
// the first offending byte: "illegal base64 data at input byte N".
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::platform {

std::string Base64Encode(std::string_view data);
// Decodes into *out (cleared first). On failure returns the error and *out holds
// what was decoded before the bad byte. The usual texts, whole groups of four
// alphabet characters on one line, are decoded a group at a time from placed
// lookup tables, several times faster than byte by byte; any other text, and
// every error, goes to Base64DecodeGeneral, so both give the same result for
// every input.
[[nodiscard]] error Base64Decode(std::string_view text, std::string* out);
// The general decoder alone, byte by byte, for any input: the reference the
// fast one is checked against.
[[nodiscard]] error Base64DecodeGeneral(std::string_view text, std::string* out);

}  // namespace quorvex::platform
