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
  }
}

}  // namespace
}  // namespace quorvex::platform
