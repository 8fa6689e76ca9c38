/*
 * Checks the frame functions against bytes written out in hex and against each other, without a
 * socket. StringSource feeds prepared bytes to a Reader in pieces of a chosen size, and
 * RecordingSink collects what Login writes or fails at a chosen write. Most tests run a table of
 * cases and compare exact bytes or exact error texts, so a changed layout or message shows up
 * here. Others write with one side's function and read back with the other's.
 */
#include "ruvoproto/frames.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace quorvex::ruvoproto {
namespace {

using namespace std::chrono_literals;

// Bytes from a string, handed out at most `chunk` at a time so that every field
// boundary is also a read boundary somewhere.
class StringSource : public Source {
 public:
  explicit StringSource(std::string data, std::size_t chunk = 1) : data_(std::move(data)), chunk_(chunk) {}
  [[nodiscard]] std::expected<std::size_t, error> Read(std::span<std::uint8_t> buf) override {
    // The end is reported by a separate read after the last byte was handed out; with empty data
    // the first read already gives ErrEOF.
    if (pos_ == data_.size()) return std::unexpected(ErrEOF());
    // The smallest of the three limits wins: 10 bytes with a chunk of 3 come out as 3, 3, 3 and 1.
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t pos_ = 0;

 private:
  std::string data_;
  std::size_t chunk_;
};

// Records every write; fails the write numbered fail_at (0-based) when set.
class RecordingSink : public Sink {
 public:
  using Sink::Write;
  [[nodiscard]] error Write(std::span<const std::uint8_t> b) override {
    // Tested before counting, so writes_ holds the number of writes that succeeded. As a failure
    // does not move the count, later writes fail too.
    if (writes_ == fail_at_) return NewError("boom");
    writes_++;
    bytes_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return nullptr;
  }
  // writes_ starts at 0 and only grows, so -1 never matches and no write fails.
  int fail_at_ = -1;
  int writes_ = 0;
  std::string bytes_;
};

// Goes through unsigned char, since a plain char may be negative for bytes from 0x80 up.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Takes two digits per byte; an odd last digit is ignored, so "0a1" gives the single byte 0a.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A 200-byte name is cut without an error, and a short one is kept whole.
TEST(Names, CutAt127Bytes) {
  std::string long_name(200, 'x');
  ruvo_rk rk = Rk(long_name);
  EXPECT_EQ(rk.Len, 127);
  EXPECT_EQ(rk.ToString(), std::string(127, 'x'));
  EXPECT_EQ(Rk("picker").ToString(), "picker");
}

TEST(MessageId, IntegerViewsUseHostOrder) {
  ruvo_msgid id;
  // A recognisable filler, so bytes that SetUint32 must leave alone can be told from bytes it
  // sets.
  id.d.fill(0xAB);
  id.SetUint32(1, 2);
  // Bytes 8..15 keep what they held.
  EXPECT_EQ(hex({reinterpret_cast<const char*>(id.d.data()), 16}), "0100000002000000abababababababab");
  EXPECT_EQ(id.GetUint32()[1], 2u);
  // Written and read back through the same view, so this check holds in either byte order.
  id.SetUint64(0x0102030405060708);
  EXPECT_EQ(id.GetUint64()[0], 0x0102030405060708u);

  Message m = NewMessage("ex", "rt", "p");
  EXPECT_EQ(m.Sender_msgid.GetUint64()[1], 0u);  // only bytes 0..7 are random
  EXPECT_TRUE(m.Hops.empty());
  EXPECT_EQ(m.Sender.Len, 0);
}

// Each row pairs one Append call with the full frame it must produce, code and lengths included.
TEST(Frames, CommandLayouts) {
  Message long_names = NewMessage(std::string(200, 'e'), std::string(200, 'r'), "");
  // NewMessage fills part of the id with random bytes; zeroing it makes the expected 32 hex zeros
  // predictable.
  long_names.Sender_msgid = {};
  // The last member is filled from the reply and is not part of the request, so it has no place in
  // the expected bytes.
  BindReq bind{Rk("picker"), 0x0100, "prefix:", 0};
  UnbindReq unbind{Rk("picker"), 5, 0};
  struct Case {
    const char* name;
    std::function<void(std::string&)> append;
    std::string want;
  } cases[] = {
      {"heartbeat request 1s", [](std::string& o) { AppendHeartbeatRequest(o, 1s); }, "484803e8"},
      {"heartbeat request 1.5ms", [](std::string& o) { AppendHeartbeatRequest(o, 1500us); }, "48480001"},
      {"heartbeat", [](std::string& o) { AppendHeartbeat(o); }, "bea7"},
      {"bind", [&](std::string& o) { ASSERT_EQ(AppendBindRequest(o, bind), nullptr); },
       "b1700100"
       "0006" +
           hex("picker") + "0007" + hex("prefix:")},
      {"unbind", [&](std::string& o) { AppendUnbindRequest(o, unbind); },
       "071b00000005"
       "0006" +
           hex("picker")},
      {"status", [](std::string& o) { AppendStatusRequest(o); }, "c7a7"},
      {"data open", [](std::string& o) { AppendDataOpen(o, Rk("k1")); }, "cc50face0002" + hex("k1")},
      {"publish, long names, empty payload", [&](std::string& o) { AppendPublish(o, long_names); },
       "7f" + hex(std::string(127, 'e')) + "7f" + hex(std::string(127, 'r')) + std::string(32, '0') + "00000000"},
      {"status reply",
       [](std::string& o) {
         AppendStatusReply(o, {{"a", 1}, {"bc", 2}});
       },
       "57a7"
       "0001" +
           hex("a") +
           "00000001"
           "0002" +
           hex("bc") +
           "00000002"
           "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    c.append(out);
    // Compared as hex so that a mismatch prints as readable text.
    EXPECT_EQ(hex(out), c.want);
  }
}

TEST(Frames, ProgramTooLongAppendsNothing) {
  std::string out;
  // 65536 is one byte more than a u16 length can state.
  BindReq bind{Rk("picker"), 0x0100, std::string(65536, 'p'), 0};
  error err = AppendBindRequest(out, bind);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->String(), "program too long");
  // The buffer must stay untouched, because a caller may already hold other frames in it.
  EXPECT_TRUE(out.empty());
}

TEST(Login, WritesFieldsInOrderAndReturnsKey) {
  RecordingSink sink;
  // The reply is the accepting code aa00, the length 0003 and the key's three bytes.
  StringSource reply(unhex("aa000003") + "key");
  Reader in(reply);
  auto key = Login(sink, in, {"user", "queue", "mem:drop", "pw"}, nullptr);
  ASSERT_TRUE(key.has_value()) << key.error()->String();
  EXPECT_EQ(key->ToString(), "key");
  // The queue block is 000e, which is 5 + 1 + 8 = 14 bytes. The literal needs its length spelled
  // out, or the string would end at the NUL inside it.
  EXPECT_EQ(hex(sink.bytes_),
            "aaaa"
            "0000"
            "0004" +
                hex("user") + "000e" + hex(std::string("queue\0mem:drop", 14)) + "0002" + hex("pw"));
  EXPECT_EQ(sink.writes_, 5);  // one write per field

  // The broker side reads back what the client wrote.
  StringSource written(sink.bytes_);
  // No mode word has to be skipped first: Login does not write it, and ReadLoginRequest starts at
  // the login code.
  Reader back(written);
  auto req = ReadLoginRequest(back);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->fields.user, "user");
  EXPECT_EQ(req->fields.queue, "queue");
  EXPECT_EQ(req->fields.queue_type, "mem:drop");
  EXPECT_EQ(req->fields.password, "pw");
}

TEST(Login, FailuresNameTheirStep) {
  // The step is both the number of the write that fails and the index of its prefix, so the table
  // must stay in the order in which Login writes.
  for (int step = 0; step < 5; step++) {
    static const char* prefixes[] = {"auth:cmd:", "auth:plain:", "auth:user:", "auth:queue:", "auth:pass:"};
    SCOPED_TRACE(prefixes[step]);
    RecordingSink sink;
    sink.fail_at_ = step;
    // An empty reply is enough, since Login returns before it reads.
    StringSource reply("");
    Reader in(reply);
    auto key = Login(sink, in, {"u", "q", "mem", ""}, nullptr);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error()->String(), std::string(prefixes[step]) + "boom");
    // Equal to step because only the writes before the failing one were counted.
    EXPECT_EQ(sink.writes_, step);  // nothing after the failed field
  }
}

// Covers what can follow a complete set of written fields. The reason cut short announces 0x0010 =
// 16 bytes and brings 2, so it must end as a refusal without a reason; the key that is too long
// announces 0x80 = 128 bytes.
TEST(Login, Replies) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_error;  // prefix of the error text
    std::string want_hook;
    std::string want_cause = {};  // the broker's reason for a refusal
  } cases[] = {
      {"refused", unhex("eeee0004") + "nope", "auth:proto_error", "", "nope"},
      {"refused without a reason", unhex("eeee"), "auth:proto_error", ""},
      {"refused with its reason cut short", unhex("eeee0010") + "no", "auth:proto_error", ""},
      {"unknown response", unhex("1234"), "auth:proto", "server auth response 0x1234 unknown"},
      {"key longer than 127", unhex("aa000080") + std::string(128, 'k'), "auth:key:", ""},
      {"no response", "", "auth:response:EOF", ""},
      {"truncated key length", unhex("aa0000"), "auth:key:unexpected EOF", ""},
      {"truncated key", unhex("aa000005") + "ke", "auth:key:unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    StringSource reply(c.reply);
    Reader in(reply);
    std::string hook;
    auto key = Login(sink, in, {"u", "q", "mem", ""}, [&](const std::string& t) { hook = t; });
    ASSERT_FALSE(key.has_value());
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The full text is in the failure output.
    EXPECT_EQ(key.error()->String().rfind(c.want_error, 0), 0u) << key.error()->String();
    EXPECT_EQ(hook, c.want_hook);
    if (!c.want_cause.empty()) {
      EXPECT_EQ(key.error()->String(), c.want_error);  // the reason is the cause, not part of the text
      ASSERT_NE(key.error()->Unwrap(), nullptr);
      EXPECT_EQ(key.error()->Unwrap()->String(), c.want_cause);
    }
  }
}

// Builds one delivery with fixed names and id. hops_hex includes the count byte, and the payload's
// length is given apart from the payload, so that a test can make the two disagree.
std::string delivery(std::string_view hops_hex, std::string_view payload_len_hex, std::string_view payload) {
  return "\x06picker"
         "\x05route" +
         std::string(16, '\x01') + "\x04sndr" + unhex(hops_hex) + unhex(payload_len_hex) + std::string(payload);
}

// Two deliveries lie back to back, so the second is read correctly only if the first consumed
// exactly its own bytes. The hop bytes 01000000 read as 1 on a little-endian host.
TEST(Delivery, ReadsFieldsAndHopsInHostOrder) {
  StringSource src(delivery("020100000002000000", "00000005", "hello") + delivery("00", "00000000", ""));
  Reader in(src);
  Message m;
  ASSERT_EQ(ReadDelivery(in, m), nullptr);
  EXPECT_EQ(m.Exchange.ToString(), "picker");
  EXPECT_EQ(m.Route.ToString(), "route");
  EXPECT_EQ(m.Sender.ToString(), "sndr");
  EXPECT_EQ(m.Hops, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(m.Payload, "hello");
  // The same Message is reused for the next one: nothing of the first may remain.
  ASSERT_EQ(ReadDelivery(in, m), nullptr);
  EXPECT_TRUE(m.Hops.empty());
  EXPECT_TRUE(m.Payload.empty());
  EXPECT_EQ(m.Arrival_time, 0u);
}

// Where the header is damaged, the in-place read gives up and the error comes from the reads field
// by field. The name length c8 is 200, and the hop count 03 promises 12 bytes where 4 follow. Only
// the empty input ends with a plain EOF.
TEST(Delivery, BadInput) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"name length above 127", "\xc8" + std::string(200, 'x'), "requested buffer overrun"},
      {"payload length beyond the limit", delivery("00", "ffffffff", "abc"), "block too long"},
      {"payload cut short", delivery("00", "00000010", "abc"), "unexpected EOF"},
      {"hops cut short", delivery("0301000000", "", ""), "unexpected EOF"},
      {"nothing at all", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk is larger than any of the inputs, so the source does not split them.
    StringSource src(c.bytes, 4096);
    Reader in(src);
    Message m;
    error err = ReadDelivery(in, m);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->String(), c.want);
  }
}

TEST(Delivery, OversizedPayloadIsLeftForTheCallerToSkip) {
  // With the limit of 4 used below, the 6-byte payload is too long and the 4-byte one just fits.
  StringSource src(delivery("00", "00000006", "toobig") + delivery("00", "00000004", "fits"), 3);
  Reader in(src, 16);
  Message m;
  // Left over on purpose: an oversized message must not appear to carry the previous payload.
  m.Payload = "stale";
  std::size_t oversized = 0;
  ASSERT_EQ(ReadDelivery(in, m, 4, &oversized), nullptr);
  EXPECT_EQ(oversized, 6u);
  EXPECT_TRUE(m.Payload.empty());
  // Moves past "toobig" to the next delivery. Without it the letter t, 0x74, would be read as the
  // length of a 116-byte name.
  ASSERT_EQ(in.Skip(oversized), nullptr);
  ASSERT_EQ(ReadDelivery(in, m, 4, &oversized), nullptr);
  // Still 6 from the first message if ReadDelivery did not reset it.
  EXPECT_EQ(oversized, 0u);
  EXPECT_EQ(m.Payload, "fits");
  // Nothing may be left over after the second message.
  EXPECT_EQ(in.Skip(1)->String(), "EOF");
}

TEST(Delivery, LargePayloadRoundTripsThroughSmallReads) {
  Message sent = NewMessage("picker", "r", std::string(3 << 20, '\0'));
  // The pattern repeats every 256 bytes, which does not divide the chunk of 1000, so a piece that
  // is lost or lands in the wrong place changes the content.
  for (std::size_t i = 0; i < sent.Payload.size(); i++) sent.Payload[i] = static_cast<char>(i * 7);
  sent.Sender = Rk("me");
  sent.Hops = {0x7f000001};
  std::string wire;
  AppendDelivery(wire, sent);
  StringSource src(wire, 1000);
  Reader in(src, 4096);
  Message got;
  ASSERT_EQ(ReadDelivery(in, got), nullptr);
  EXPECT_EQ(got.Payload, sent.Payload);
  EXPECT_EQ(got.Hops, sent.Hops);
  // NewMessage made part of the id random, so it is compared with the sent one and not with a
  // constant.
  EXPECT_EQ(got.Sender_msgid, sent.Sender_msgid);
}

// Runs matching, mismatched and truncated replies against shared requests, then looks at what the
// requests hold.
TEST(Replies, MatchTheOldestPendingRequest) {
  ruvo_cmd_instr bind;
  bind.cmd = CmdBindReq;
  bind.bind = {Rk("picker"), 0x0100, "prefix:", 0};
  ruvo_cmd_instr unbind;
  unbind.cmd = CmdUnbindReq;
  unbind.unbind = {Rk("picker"), 7, 0};
  ruvo_cmd_instr status;
  status.cmd = CmdStatusReq;
  // The truncated cases get copies. A status reply clears the map before it reads, so running it
  // on status would wipe the entry checked after the loop.
  ruvo_cmd_instr status2 = status;
  ruvo_cmd_instr bind2 = bind;

  struct Case {
    const char* name;
    protoCommand code;
    std::string body;
    // A null pointer stands for no pending request.
    ruvo_cmd_instr* held;
    std::string want_error;  // empty: success
  } cases[] = {
      {"bind reply to a bind", CmdBindReply, unhex("0000002a"), &bind, ""},
      {"unbind reply to an unbind", CmdUnbindReply, unhex("00000007"), &unbind, ""},
      {"status reply", CmdStatusReply, unhex("0001") + "a" + unhex("000000030000"), &status, ""},
      {"heartbeat needs no request", CmdHeartbeat, "", nullptr, ""},
      {"bind reply while an unbind is oldest", CmdBindReply, unhex("0000002a"), &unbind,
       "protocol violation (exp bind, &{cmd:0x071b exchange:picker route_id:7})"},
      {"bind reply without request", CmdBindReply, unhex("0000002a"), nullptr, "protocol violation (exp bind, <nil>)"},
      {"unbind reply without request", CmdUnbindReply, "", nullptr, "protocol violation (exp unbind)"},
      {"status reply to a bind", CmdStatusReply, "", &bind, "protocol violation (exp stats)"},
      {"unknown code", 0xEEEE, "", &bind, "protocol violation: eeee"},
      {"truncated status reply", CmdStatusReply, unhex("0001") + "a", &status2, "unexpected EOF"},
      {"truncated bind reply", CmdBindReply, unhex("00"), &bind2, "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.body);
    Reader in(src);
    auto kind = ReadReply(in, c.code, c.held);
    if (c.want_error.empty()) {
      EXPECT_TRUE(kind.has_value()) << kind.error()->String();
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error()->String(), c.want_error);
    }
  }
  // 0x2a is 42. The same request also served in a mismatched case, which must not have changed it.
  EXPECT_EQ(bind.bind.OutRouteId, 42u);
  EXPECT_EQ(unbind.unbind.OutSuccess, 7u);
  EXPECT_EQ(status.status, (StatusMap{{"a", 3}}));

  // A status reply that ends at once gives an empty map.
  StringSource empty(unhex("0000"));
  Reader in(empty);
  ASSERT_TRUE(ReadReply(in, CmdStatusReply, &status).has_value());
  EXPECT_TRUE(status.status.empty());
}

// The limit counts the bytes of repeated names as well, although they would fill only one entry of
// the map.
TEST(Replies, StatusReplyTooLargeEndsBeforeReadingIt) {
  ruvo_cmd_instr status;
  status.cmd = CmdStatusReq;
  std::string wire;
  // Twenty names of 65535 bytes come to 1310700. The 17th brings the total to 1114095, over the
  // limit of 1048576, so reading stops there and the list needs no closing zero.
  for (int i = 0; i < 20; i++) {
    PutBlock16(wire, std::string(0xFFFF, 'n'));
    PutU32(wire, 1);
  }
  StringSource src(wire, 1 << 20);
  Reader in(src);
  auto kind = ReadReply(in, CmdStatusReply, &status);
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error()->String(), "status reply too large");
}

}  // namespace
}  // namespace quorvex::ruvoproto
