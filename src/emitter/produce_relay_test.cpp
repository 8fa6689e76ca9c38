#include "emitter/produce_relay.h"

#include <gtest/gtest.h>

namespace quorvex::emitter::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes int16(int v) { return {static_cast<std::uint8_t>((v >> 8) & 0xff), static_cast<std::uint8_t>(v & 0xff)}; }
Bytes text16(const std::string& s) {
  Bytes b = int16(static_cast<int>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// api key, version, correlation id 7 and client id "rdkafka".
Bytes header(int key, int version) { return join({int16(key), int16(version), {0, 0, 0, 7}, text16("rdkafka")}); }
// The start of a Produce body after acks: timeout 30000.
const Bytes kRest = {0, 0, 0x75, 0x30};

TEST(ProduceAcksTest, DecodesEveryProduceVersionAndIgnoresOtherRequests) {
  struct Case {
    std::string name;
    Bytes frame;
    std::optional<std::int16_t> want;  // nullopt: not a Produce request
    bool fails = false;
  };
  const std::vector<Case> cases{
      {"v0: acks first", join({header(0, 0), int16(1), kRest}), 1},
      {"v2: acks first", join({header(0, 2), int16(0), kRest}), 0},
      {"v3: null transactional id", join({header(0, 3), int16(-1), int16(-1), kRest}), -1},
      {"v7: a transactional id", join({header(0, 7), text16("tx-1"), int16(1), kRest}), 1},
      // Header tagged fields (one field: tag 0, two bytes), then a compact
      // transactional id ("tx": length 2 + 1).
      {"v9: flexible", join({header(0, 9), {1, 0, 2, 0xaa, 0xbb}, {3, 't', 'x'}, int16(-1), kRest}), -1},
      {"v10: flexible, null transactional id", join({header(0, 10), {0}, {0}, int16(0), kRest}), 0},
      {"a null client id", join({int16(0), int16(3), {0, 0, 0, 7}, int16(-1), int16(-1), int16(1)}), 1},
      {"metadata is no produce request", join({header(3, 4), {0, 0, 0, 0}}), std::nullopt},
      {"cut in the header", Bytes{0, 0, 0}, std::nullopt, true},
      {"cut in the transactional id", join({header(0, 3), int16(5), {'a'}}), std::nullopt, true},
      {"cut before acks", join({header(0, 9), {0}, {0}, {1}}), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProduceAcks(c.frame);
    if (c.fails) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << ErrorText(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quorvex::emitter::testing
