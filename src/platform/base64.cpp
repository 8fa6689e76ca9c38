#include "platform/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvex::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; i++) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kDecode = makeDecodeMap();

// The value of every character of kAlphabet, already moved to its place in a
// group of four (so a group's 24 bits are the OR of four lookups); bytes
// outside the alphabet, '=' included, set a bit above those 24.
struct PlacedTables {
  std::uint32_t at[4][256];
};

constexpr PlacedTables kPlaced = [] {
  constexpr std::uint32_t kBad = 0x01000000;
  PlacedTables t{};
  for (int k = 0; k < 4; k++) {
    for (int c = 0; c < 256; c++) {
      t.at[k][c] = kDecode[c] == 0xFF ? kBad : std::uint32_t{kDecode[c]} << (18 - 6 * k);
    }
  }
  return t;
}();

[[nodiscard]] error corrupt(std::size_t at) {
  return NewError("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

error Base64Decode(std::string_view text, std::string* out) {
  // Whole groups of four alphabet characters on one line, the last one perhaps
  // padded: anything else (line breaks, bytes outside the alphabet, misplaced
  // padding) is left to the general decoder, which also words the errors.
  const std::size_t n = text.size();
  if (n % 4 != 0) return Base64DecodeGeneral(text, out);
  std::size_t pad = 0;
  if (n > 0 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  // One spare byte: each group is stored as four bytes, the fourth overwritten
  // by the next group and cut off at the end.
  out->resize(n / 4 * 3 + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto group = [&](std::size_t i) {
    return kPlaced.at[0][in[i]] | kPlaced.at[1][in[i + 1]] | kPlaced.at[2][in[i + 2]] | kPlaced.at[3][in[i + 3]];
  };
  char* o = out->data();
  const std::size_t whole = n - (pad ? 4 : 0);
  // A byte outside the alphabet is looked for once at the end: the bytes
  // written until then are thrown away with it.
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v = group(i);
    seen |= v;
    // The three bytes, most significant first, then one to be overwritten.
    std::uint32_t bytes = v << 8;
    if constexpr (std::endian::native == std::endian::little) bytes = std::byteswap(bytes);
    std::memcpy(o, &bytes, sizeof bytes);
    o += 3;
  }
  if (seen >> 24) return Base64DecodeGeneral(text, out);
  if (pad) {
    const std::uint32_t c = pad == 1 ? kPlaced.at[2][in[whole + 2]] : 0;
    const std::uint32_t v = kPlaced.at[0][in[whole]] | kPlaced.at[1][in[whole + 1]] | c;
    if (v >> 24) return Base64DecodeGeneral(text, out);
    *o++ = static_cast<char>(v >> 16);
    if (pad == 1) *o++ = static_cast<char>(v >> 8);
  }
  out->resize(static_cast<std::size_t>(o - out->data()));
  return nullptr;
}

error Base64DecodeGeneral(std::string_view src, std::string* out) {
  out->clear();
  out->reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  auto skipNewlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) si++;
  };
  while (true) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool end = false;
    for (std::size_t j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) return nullptr;
        return corrupt(si - j);  // padding is required
      }
      unsigned char in = static_cast<unsigned char>(src[si]);
      si++;
      std::uint8_t v = kDecode[in];
      if (v != 0xFF) {
        dbuf[j] = v;
        if (j == 3) skipNewlines();  // newlines may follow a full quantum
        continue;
      }
      if (in == '\n' || in == '\r') {
        j--;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only valid as the third or fourth byte of the last quantum.
      switch (j) {
        case 0:
        case 1:
          return corrupt(si - 1);
        case 2:
          skipNewlines();
          if (si == src.size()) return corrupt(src.size());
          if (src[si] != '=') return corrupt(si - 1);
          si++;
      }
      skipNewlines();
      if (si < src.size()) return corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    std::uint32_t v = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 | std::uint32_t{dbuf[2]} << 6 | dbuf[3];
    out->push_back(static_cast<char>(v >> 16));
    if (dlen >= 3) out->push_back(static_cast<char>(v >> 8 & 0xFF));
    if (dlen >= 4) out->push_back(static_cast<char>(v & 0xFF));
    if (end) return nullptr;
  }
}

}  // namespace quorvex::platform
