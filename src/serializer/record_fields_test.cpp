#include "serializer/record_fields.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvex::serializer {
namespace {

// Same place in the input and same length: the fields are the same views.
bool identical(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

void expectSplitLikeTheByteLoop(std::string_view text, char sep, std::size_t fields) {
  std::string_view fast[10], general[10];
  const std::size_t a = SplitN(text, sep, std::span(fast, fields));
  const std::size_t b = SplitNGeneral(text, sep, std::span(general, fields));
  ASSERT_EQ(a, b);
  for (std::size_t i = 0; i < a; i++) ASSERT_TRUE(identical(fast[i], general[i])) << "field " << i;
}

// Every byte value at every place of records of 1 to 48 bytes (under one
// block, whole blocks, and a last block that overlaps the one before), as the
// separator and among other bytes: the vector split cuts where the byte loop cuts.
TEST(SplitN, EveryByteInEveryPlaceSplitsAsTheByteLoop) {
  for (std::size_t len = 1; len <= 48; len++) {
    for (std::size_t at = 0; at < len; at++) {
      for (int b = 0; b < 256; b++) {
        std::string text(len, 'x');
        text[at] = static_cast<char>(b);
        SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at << " of " << len);
        expectSplitLikeTheByteLoop(text, static_cast<char>(b), 2);
        expectSplitLikeTheByteLoop(text, static_cast<char>(b), 6);
        expectSplitLikeTheByteLoop(text, '\t', 6);
      }
    }
  }
}

// Separators only, every length and every field count: the cut stops at the
// last field wherever it falls in a block.
TEST(SplitN, RunsOfSeparatorsSplitAsTheByteLoop) {
  for (std::size_t len = 0; len <= 48; len++) {
    for (std::size_t fields = 1; fields <= 10; fields++) {
      SCOPED_TRACE(testing::Message() << len << " tabs, " << fields << " fields");
      expectSplitLikeTheByteLoop(std::string(len, '\t'), '\t', fields);
    }
  }
}

// Every byte value at every place of the segments and of the UUID after them,
// in fields whose segments fill less than a block, a block, or more: the block
// read and the short account id give what the general reading gives.
TEST(ReadCheckID, EveryByteInEveryPlaceReadsAsTheGeneralReading) {
  const std::string fields[] = {
      "a`b`c_42_d::e`0b8f54c6-1bd3-4c5b-a3c6-9c8a3d0f4b2e",
      "a`b`c_4294967297_d::e`u",
      "a`b`cc_-2147483648_dd::e`0b8f54c6",
      "a`b`cccccc_123456789012345678_d::e`0b8f54c6",
  };
  for (const std::string& field : fields) {
    const std::size_t start = field.find('`', 2) + 1;
    for (std::size_t at = start; at < field.size() && at < start + 40; at++) {
      for (int b = 0; b < 256; b++) {
        std::string text = field;
        text[at] = static_cast<char>(b);
        SCOPED_TRACE(testing::Message() << text << ": byte " << b << " at " << at);
        const auto fast = ReadCheckID(text);
        const auto general = ReadCheckIDGeneral(text);
        ASSERT_EQ(fast.has_value(), general.has_value());
        if (!fast) {
          ASSERT_EQ(fast.error(), general.error());
          continue;
        }
        ASSERT_EQ(fast->AccountID, general->AccountID);
        ASSERT_TRUE(identical(fast->CheckUUID, general->CheckUUID));
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::serializer
