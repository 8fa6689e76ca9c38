#include "platform/system.h"

#include <gtest/gtest.h>

namespace quorvex::platform {
namespace {

TEST(System, UUIDv4Shape) {
  std::string a = NewUUID();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  EXPECT_NE(a, NewUUID());
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace quorvex::platform
