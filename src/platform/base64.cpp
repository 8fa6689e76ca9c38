#include "platform/base64.h"

#include <array>
#include <cstdint>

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

error Base64Decode(std::string_view src, std::string* out) {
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
