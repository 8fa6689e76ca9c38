/*
 * Builds Kafka request frames byte by byte and checks what DecodeProduce reads from them. Small
 * helpers write big-endian integers and length-prefixed text, others assemble these in wire order,
 * and each table row joins the pieces into one frame. A row expects a decoded request, nullopt for
 * another kind of request, or an error for a frame cut short.
 */
#include "emitter/produce_relay.h"

#include <gtest/gtest.h>

namespace quorvex::emitter::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifts out the highest of the n bytes first; n is at most 8. Negative values come out in two's
// complement: -1 in two bytes is ff ff, and 30000 in four is 00 00 75 30.
Bytes bigEndian(std::int64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
  return b;
}
Bytes int16(int v) { return bigEndian(v, 2); }
Bytes int32(std::int64_t v) { return bigEndian(v, 4); }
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
Bytes header(int key, int version) { return join({int16(key), int16(version), int32(7), text16("rdkafka")}); }
const Bytes kTimeout = int32(30000);
// A record batch (magic 2) of producer id and base sequence, cut after them.
Bytes batch(std::int64_t producer_id, std::int32_t sequence) {
  // Magic is byte 16, the producer id starts at 16 + 1 + 26 = 43, and the sequence at 53, after a
  // two-byte epoch: 57 bytes in all.
  return join({Bytes(16, 0), {2}, Bytes(4 + 2 + 4 + 8 + 8, 0), bigEndian(producer_id, 8), int16(0), int32(sequence)});
}
// One topic "t", one partition 0, with records (classic encoding).
Bytes topic(const Bytes& records) {
  return join({int32(1), text16("t"), int32(1), int32(0), int32(static_cast<std::int64_t>(records.size())), records});
}

TEST(DecodeProduceTest, DecodesEveryProduceVersionAndIgnoresOtherRequests) {
  struct Case {
    std::string name;
    Bytes frame;
    std::optional<ProduceRequest> want;  // nullopt: not a Produce request
    bool fails = false;
  };
  // Magic sits at byte 16 here too, so the formats can be told apart before a producer id is
  // looked for.
  const Bytes message_set_v1 = join({Bytes(8 + 4 + 4, 0), {1}, Bytes(20, 0)});
  // The v9 row writes sizes plus one: 57 batch bytes become 58, which is below 128 and so fits a
  // single varint byte.
  const std::vector<Case> cases{
      {"v0: acks first", join({header(0, 0), int16(1), kTimeout, int32(0)}), ProduceRequest{1, -1, -1}},
      {"v2: an old message set has no producer id", join({header(0, 2), int16(0), kTimeout, topic(message_set_v1)}),
       ProduceRequest{0, -1, -1}},
      {"v3: null transactional id", join({header(0, 3), int16(-1), int16(-1), kTimeout, topic(batch(360443999, 1))}),
       ProduceRequest{-1, 360443999, 1}},
      {"v7: a transactional id", join({header(0, 7), text16("tx-1"), int16(1), kTimeout, topic(batch(5, 0))}),
       ProduceRequest{1, 5, 0}},
      // Header tagged fields (one field: tag 0, two bytes), a compact transactional
      // id ("tx": length 2 + 1), then compact counts, name and records size.
      {"v9: flexible",
       join({header(0, 9),
             {1, 0, 2, 0xaa, 0xbb},
             {3, 't', 'x'},
             int16(-1),
             kTimeout,
             {2, 2, 't'},
             {2},
             int32(0),
             {static_cast<std::uint8_t>(batch(77, 9).size() + 1)},
             batch(77, 9)}),
       ProduceRequest{-1, 77, 9}},
      {"v10: flexible, no topics", join({header(0, 10), {0}, {0}, int16(0), kTimeout, {1}, {1}}),
       ProduceRequest{0, -1, -1}},
      {"a null client id", join({int16(0), int16(3), int32(7), int16(-1), int16(-1), int16(1), kTimeout, int32(0)}),
       ProduceRequest{1, -1, -1}},
      {"metadata is no produce request", join({header(3, 4), int32(0)}), std::nullopt},
      {"cut in the header", Bytes{0, 0, 0}, std::nullopt, true},
      {"cut in the transactional id", join({header(0, 3), int16(5), {'a'}}), std::nullopt, true},
      {"cut before acks", join({header(0, 9), {0}, {0}, {1}}), std::nullopt, true},
      {"cut in the record batch",
       join({header(0, 3), int16(-1), int16(-1), kTimeout, topic(join({Bytes(16, 0), {2}, Bytes(10, 0)}))}),
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeProduce(c.frame);
    if (c.fails) {
      EXPECT_FALSE(got);
      continue;
    }
    // Tests the expected, not the optional inside it: nullopt for the metadata request is a
    // success. An error must stop the test here, because the next line dereferences got.
    ASSERT_TRUE(got) << ErrorText(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quorvex::emitter::testing
