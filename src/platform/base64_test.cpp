#include "platform/base64.h"

#include <gtest/gtest.h>

namespace quorvex::platform {
namespace {

TEST(Base64, RoundTrip) {
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    std::string out;
    ASSERT_EQ(Base64Decode(Base64Encode(s), &out), nullptr);
    EXPECT_EQ(out, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(Base64, Errors) {
  struct Case {
    const char* in;
    const char* want;  // empty: decodes
  } cases[] = {
      {"Zm8=", ""},
      {"Zm9v\nYmFy", ""},
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=", "illegal base64 data at input byte 3"},
      {"Zm=x", "illegal base64 data at input byte 2"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(ErrorText(Base64Decode(c.in, &out)), c.want);
    EXPECT_EQ(ErrorText(Base64DecodeGeneral(c.in, &out)), c.want);
  }
}

// The fast decoder's tables classify each byte in each place of a group of four
// (first, middle and last group of a text, padded or not) as the general
// decoder does: same bytes out, same error.
TEST(Base64, EveryByteInEveryPlaceDecodesAsTheGeneralDecoder) {
  const std::string groups[] = {"QUJD", "QUI=", "QQ=="};
  for (const std::string& last : groups) {
    for (std::size_t at = 0; at < 12; at++) {
      for (int b = 0; b < 256; b++) {
        std::string text = "QUJD" + std::string("REVG") + last;  // "ABCDEF" and the last group
        text[at] = static_cast<char>(b);
        std::string fast, general;
        const std::string fast_err = ErrorText(Base64Decode(text, &fast));
        const std::string general_err = ErrorText(Base64DecodeGeneral(text, &general));
        ASSERT_EQ(fast_err, general_err) << "byte " << b << " at " << at << " of " << last;
        if (general_err.empty()) {
          ASSERT_EQ(fast, general) << "byte " << b << " at " << at << " of " << last;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::platform
