/*
 * Encodes commands, messages and replies into byte strings and decodes them from a Reader, keeping
 * no state between calls. A connection starts with WriteMode and Login, or with AppendDataOpen
 * using the key that Login returned. After that the caller appends frames to its own buffer and
 * sends it, and on the way back reads a code and hands it to ReadReply with the oldest pending
 * request, which receives the result. Writers and readers come in pairs that must change together,
 * such as AppendPublish with ReadPublished and AppendDelivery with ReadDelivery. ErrEOF passes
 * through unchanged where a delivery or published message could begin, and becomes
 * ErrUnexpectedEOF inside one.
 */
#include "ruvoproto/frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quorvex::ruvoproto {
namespace {

// Puts the step in front of the error's text and keeps the error itself as the cause: "auth:user:"
// and "boom" give "auth:user:boom".
[[nodiscard]] error prefixed(std::string_view step, const error& err) {
  return WrapError(fmt::format("{}{}", step, err->String()), err);
}

// Writes one login field as its own write, so a failure can name its step.
[[nodiscard]] error writeField(Sink& out, std::string_view step, const std::string& bytes) {
  if (error err = out.Write(bytes)) return prefixed(step, err);
  return nullptr;
}

// Within a frame the end of the stream is never a clean end.
[[nodiscard]] error midFrame(const error& err) { return Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err; }

// Returns the two bytes as a string of their own, so that writeField can send them as one write.
std::string u16Bytes(std::uint16_t v) {
  std::string s;
  PutU16(s, v);
  return s;
}

// The length goes out as a u16, so data is cut to 65535 bytes first; the prefix then always
// matches the bytes behind it.
std::string block16Bytes(std::string_view data) {
  std::string s;
  PutBlock16(s, data.substr(0, 0xFFFF));
  return s;
}

}  // namespace

error WriteMode(Sink& out, std::uint32_t mode) {
  std::string b;
  PutU32(b, mode);
  return out.Write(b);
}

// Sends all five fields before it reads anything, then branches on the response code. It returns
// at the first failed write, so no later field follows a broken one.
std::expected<ruvo_rk, error> Login(Sink& out, Reader& in, const LoginFields& f,
                                    const std::function<void(const std::string&)>& unknown_response) {
  // Queue and queue type share one block, parted by a NUL: "queue" and "mem:drop" make 5 + 1 + 8 =
  // 14 bytes. ReadLoginRequest splits them at the first NUL, so the NUL goes out even when the
  // type is empty.
  std::string queue = f.queue;
  queue.push_back('\0');
  queue += f.queue_type;
  if (error err = writeField(out, "auth:cmd:", u16Bytes(CmdAuth))) return std::unexpected(err);
  if (error err = writeField(out, "auth:plain:", u16Bytes(AuthPlain))) return std::unexpected(err);
  if (error err = writeField(out, "auth:user:", block16Bytes(f.user))) return std::unexpected(err);
  if (error err = writeField(out, "auth:queue:", block16Bytes(queue))) return std::unexpected(err);
  if (error err = writeField(out, "auth:pass:", block16Bytes(f.password))) return std::unexpected(err);

  std::uint16_t response = 0;
  // The end of the stream is left as ErrEOF here, so a broker that hangs up without answering
  // gives "auth:response:EOF".
  if (error err = in.U16(response)) return std::unexpected(prefixed("auth:response:", err));
  if (response == CmdAuthOK) {
    std::uint16_t len = 0;
    if (error err = in.U16(len)) return std::unexpected(prefixed("auth:key:", err));
    // Checked before the read, because ReadFull copies straight into the name's storage, which is
    // not resized to len. A length of 127 passes; 128 is refused with none of the key read.
    if (len > kMaxNameLen) return std::unexpected(NewError(fmt::format("auth:key: key length {} exceeds 127", len)));
    ruvo_rk key;
    if (error err = in.ReadFull(key.Name.data(), len)) return std::unexpected(prefixed("auth:key:", err));
    key.Len = static_cast<std::uint8_t>(len);
    return key;
  }
  if (response == CmdProtoError) {
    // Brokers may follow the code with their reason, or with nothing at all:
    // a silent one gets a short wait, and the refusal stands either way.
    std::uint8_t len_bytes[2];
    std::string reason;
    if (in.ReadFullWithin(len_bytes, 2, kRefusalReasonPatience) == nullptr) {
      // High byte first: 00 04 gives 0 << 8 | 4 = 4. The string is sized here because the next
      // read fills it in place.
      reason.resize(static_cast<std::size_t>(len_bytes[0] << 8 | len_bytes[1]));
      // A reason that does not arrive whole is dropped, so half a text is not reported as the
      // broker's words.
      if (in.ReadFullWithin(reason.data(), reason.size(), kRefusalReasonPatience) != nullptr) reason.clear();
    }
    // Reached with no reason sent, a length of 0 or a reason cut short; the error then carries no
    // cause.
    if (reason.empty()) return std::unexpected(NewError("auth:proto_error"));
    return std::unexpected(WrapError("auth:proto_error", NewError(std::move(reason))));
  }
  // The hook may be empty, and calling an empty std::function would throw.
  if (unknown_response) unknown_response(fmt::format("server auth response 0x{:04x} unknown", response));
  return std::unexpected(NewError("auth:proto"));
}

// The cast drops the fraction, so 1500 microseconds go out as 1 ms and anything below 1 ms as 0.
void AppendHeartbeatRequest(std::string& out, std::chrono::nanoseconds interval) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  PutU16(out, CmdHeartbeatReq);
  // Clamped before narrowing to 16 bits: 70 seconds become 65535 ms and a negative interval
  // becomes 0, where a bare cast would wrap around.
  PutU16(out, static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, 0, 0xFFFF)));
}

void AppendHeartbeat(std::string& out) { PutU16(out, CmdHeartbeat); }

// The program's length travels as a u16, so 65535 bytes still fit and 65536 are refused.
error AppendBindRequest(std::string& out, const BindReq& req) {
  // Refused before anything is appended: half a frame would leave the broker
  // reading our next command as the rest of this one.
  if (req.Program.size() > 0xFFFF) return NewError("program too long");
  PutU16(out, CmdBindReq);
  PutU16(out, req.Flags);
  PutBlock16(out, req.Exchange.View());
  PutBlock16(out, req.Program);
  return nullptr;
}

void AppendUnbindRequest(std::string& out, const UnbindReq& req) {
  PutU16(out, CmdUnbindReq);
  PutU32(out, req.RouteId);
  PutBlock16(out, req.Exchange.View());
}

void AppendStatusRequest(std::string& out) { PutU16(out, CmdStatusReq); }

// Mode word and key block go into the same buffer, so they can leave in one write: the key "k1"
// gives cc50face, 0002, 6b31.
void AppendDataOpen(std::string& out, const ruvo_rk& key) {
  PutU32(out, ModeData);
  PutBlock16(out, key.View());
}

// Sender and hops are not part of a published message; ReadPublished reads exactly these four
// fields in this order.
void AppendPublish(std::string& out, const Message& m) {
  PutName(out, m.Exchange);
  PutName(out, m.Route);
  PutMsgid(out, m.Sender_msgid);
  PutBlock32(out, m.Payload);
}

// Checks held against the code before it touches the body, so a mismatch consumes nothing and
// leaves held as it was. Results go into held itself; taking it off the list of pending requests
// is left to the caller.
std::expected<ReplyKind, error> ReadReply(Reader& in, protoCommand code, ruvo_cmd_instr* held) {
  switch (code) {
    case CmdHeartbeat:
      // A heartbeat has no body and answers no request, so held is not looked at and stays
      // pending.
      return ReplyKind::Heartbeat;
    case CmdBindReply: {
      if (!held || held->cmd != CmdBindReq) {
        return std::unexpected(NewError(fmt::format("protocol violation (exp bind, {})", FormatInstr(held))));
      }
      // The code was already read, so even an end before the first body byte is a frame cut short.
      if (error err = in.U32(held->bind.OutRouteId)) return std::unexpected(midFrame(err));
      return ReplyKind::Bind;
    }
    case CmdUnbindReply: {
      if (!held || held->cmd != CmdUnbindReq) return std::unexpected(NewError("protocol violation (exp unbind)"));
      if (error err = in.U32(held->unbind.OutSuccess)) return std::unexpected(midFrame(err));
      return ReplyKind::Unbind;
    }
    case CmdStatusReply: {
      if (!held || held->cmd != CmdStatusReq) return std::unexpected(NewError("protocol violation (exp stats)"));
      // Cleared first because held may carry an earlier reply. When a later read fails, the
      // entries read so far stay in the map.
      held->status.clear();
      std::size_t total = 0;
      std::string name;
      for (;;) {
        std::uint16_t len = 0;
        if (error err = in.U16(len)) return std::unexpected(midFrame(err));
        // A zero length closes the list; no value follows it.
        if (len == 0) break;
        // Counts name bytes only, and before the name is read, so the name that breaks the limit
        // is not fetched. With names of 65535 bytes, 16 make 1048560 and pass; the 17th exceeds
        // 1048576.
        total += len;
        if (total > kMaxStatusBytes) return std::unexpected(NewError("status reply too large"));
        std::uint32_t value = 0;
        if (error err = in.Bytes(name, len)) return std::unexpected(midFrame(err));
        if (error err = in.U32(value)) return std::unexpected(midFrame(err));
        // A name that comes twice keeps its last value.
        held->status[name] = value;
      }
      return ReplyKind::Status;
    }
    default:
      return std::unexpected(NewError(fmt::format("protocol violation: {:x}", code)));
  }
}

namespace {

// The fields of a delivery before its payload, straight from the reader's buffer:
// one bounds check per field instead of a read call each. Only when all of them
// are buffered and well formed; otherwise false, nothing consumed, and the
// reads below take them one by one (and report what is wrong).
bool deliveryHeaderFromBuffer(Reader& in, Message& m) {
  const std::span<const std::uint8_t> b = in.Peek();
  std::size_t at = 0;
  // Copies n bytes and moves on, or returns false. The subtraction cannot wrap, since at only
  // advances past bytes known to be there.
  auto take = [&](void* out, std::size_t n) {
    if (b.size() - at < n) return false;
    if (n != 0) std::memcpy(out, b.data() + at, n);  // no hops: out may be null
    at += n;
    return true;
  };
  auto name = [&](ruvo_rk& rk) {
    // The end test must come first, as it guards the read of b[at].
    if (at == b.size() || b[at] > kMaxNameLen) return false;
    const std::uint8_t len = b[at++];
    rk.Len = len;
    return take(rk.Name.data(), len);
  };
  if (!name(m.Exchange) || !name(m.Route) || !take(m.Sender_msgid.d.data(), m.Sender_msgid.d.size()) ||
      !name(m.Sender) || at == b.size()) {
    return false;
  }
  const std::uint8_t hops = b[at++];
  m.Hops.resize(hops);
  if (!take(m.Hops.data(), hops * sizeof(std::uint32_t))) return false;
  // Consumed in one go and only after the last field fitted, so a false return leaves the reader
  // where it was. Names of 6, 5 and 4 bytes with two hops take 7 + 6 + 16 + 5 + 1 + 8 = 43 bytes.
  in.Consume(at);
  return true;
}

// Starts from the first field and overwrites whatever an abandoned in-place read left in m. Only
// the first read may report ErrEOF: there the stream ended between two deliveries.
error readDeliveryHeader(Reader& in, Message& m) {
  if (error err = in.Name(m.Exchange)) return err;
  if (error err = in.Name(m.Route)) return midFrame(err);
  if (error err = in.ReadFull(m.Sender_msgid.d.data(), m.Sender_msgid.d.size())) return midFrame(err);
  if (error err = in.Name(m.Sender)) return midFrame(err);
  std::uint8_t hops = 0;
  if (error err = in.U8(hops)) return midFrame(err);
  m.Hops.resize(hops);
  if (hops > 0) {
    // Hop ids travel in the host's byte order: copied as they are.
    if (error err = in.ReadFull(m.Hops.data(), hops * sizeof(std::uint32_t))) return midFrame(err);
  }
  return nullptr;
}

// With in_place false the condition below short-circuits and the buffer is not tried. Both
// variants share the payload handling.
template <bool in_place>
error readDelivery(Reader& in, Message& m, std::size_t max_payload, std::size_t* oversized) {
  // Reset before anything can fail, so a caller that reuses the counter does not skip bytes on
  // account of an earlier message.
  if (oversized) *oversized = 0;
  if (!in_place || !deliveryHeaderFromBuffer(in, m)) {
    if (error err = readDeliveryHeader(in, m)) return err;
  }
  // Not carried on the wire; cleared because m is reused.
  m.Arrival_time = 0;
  if (!oversized) {
    if (error err = in.Block32(m.Payload, max_payload)) return midFrame(err);
    return nullptr;
  }
  std::uint32_t len = 0;
  if (error err = in.U32(len)) return midFrame(err);
  // A payload of exactly max_payload bytes is still taken.
  if (len <= max_payload) {
    if (error err = in.Bytes(m.Payload, len)) return midFrame(err);
    return nullptr;
  }
  // The payload's bytes are still in the stream. Unless the caller skips *oversized bytes, the
  // next read takes them for a header.
  m.Payload.clear();
  *oversized = len;
  return nullptr;
}

}  // namespace

error ReadDelivery(Reader& in, Message& m, std::size_t max_payload, std::size_t* oversized) {
  return readDelivery<true>(in, m, max_payload, oversized);
}

error ReadDeliveryGeneral(Reader& in, Message& m, std::size_t max_payload, std::size_t* oversized) {
  return readDelivery<false>(in, m, max_payload, oversized);
}

std::expected<LoginRequest, error> ReadLoginRequest(Reader& in) {
  std::uint16_t code = 0;
  if (error err = in.U16(code)) return std::unexpected(err);
  if (code != CmdAuth) return std::unexpected(NewError(fmt::format("expected login, got 0x{:04x}", code)));
  LoginRequest req;
  std::string queue;
  if (error err = in.U16(req.method)) return std::unexpected(err);
  if (error err = in.Block16(req.fields.user)) return std::unexpected(err);
  if (error err = in.Block16(queue)) return std::unexpected(err);
  if (error err = in.Block16(req.fields.password)) return std::unexpected(err);
  // Without a NUL, find gives npos: the whole block becomes the queue and queue_type stays empty.
  auto nul = queue.find('\0');
  req.fields.queue = queue.substr(0, nul);
  if (nul != std::string::npos) req.fields.queue_type = queue.substr(nul + 1);
  return req;
}

// Cut to the length that Login accepts; a longer key would make it fail.
void AppendLoginAccepted(std::string& out, std::string_view key) {
  PutU16(out, CmdAuthOK);
  PutBlock16(out, key.substr(0, kMaxNameLen));
}

void AppendProtoError(std::string& out, std::string_view text) {
  PutU16(out, CmdProtoError);
  PutBlock16(out, text.substr(0, 0xFFFF));
}

error ReadDataOpen(Reader& in, std::string& key) { return in.Block16(key); }

error ReadHeartbeatRequest(Reader& in, std::chrono::milliseconds& interval) {
  std::uint16_t ms = 0;
  if (error err = in.U16(ms)) return err;
  interval = std::chrono::milliseconds(ms);
  return nullptr;
}

// Exchange is set only after every field was read, while Flags and Program may already have
// changed on failure. Rk cuts a name over 127 bytes.
error ReadBindRequest(Reader& in, BindReq& req) {
  std::string exchange;
  if (error err = in.U16(req.Flags)) return err;
  if (error err = in.Block16(exchange)) return err;
  if (error err = in.Block16(req.Program)) return err;
  req.Exchange = Rk(exchange);
  return nullptr;
}

error ReadUnbindRequest(Reader& in, UnbindReq& req) {
  std::string exchange;
  if (error err = in.U32(req.RouteId)) return err;
  if (error err = in.Block16(exchange)) return err;
  req.Exchange = Rk(exchange);
  return nullptr;
}

void AppendBindReply(std::string& out, std::uint32_t route_id) {
  PutU16(out, CmdBindReply);
  PutU32(out, route_id);
}

void AppendUnbindReply(std::string& out, std::uint32_t success) {
  PutU16(out, CmdUnbindReply);
  PutU32(out, success);
}

void AppendStatusReply(std::string& out, const StatusMap& status) {
  PutU16(out, CmdStatusReply);
  for (const auto& [name, value] : status) {
    if (name.empty() || name.size() > 0xFFFF) continue;  // length 0 would end the list
    PutBlock16(out, name);
    PutU32(out, value);
  }
  // The closing zero length. Without it ReadReply would take the bytes of the next frame for
  // another name.
  PutU16(out, 0);
}

// Leaves Sender, Hops and Arrival_time as they were, since a published message does not carry
// them.
error ReadPublished(Reader& in, Message& m, std::size_t max_payload) {
  if (error err = in.Name(m.Exchange)) return err;
  if (error err = in.Name(m.Route)) return midFrame(err);
  if (error err = in.ReadFull(m.Sender_msgid.d.data(), m.Sender_msgid.d.size())) return midFrame(err);
  return midFrame(in.Block32(m.Payload, max_payload));
}

void AppendDelivery(std::string& out, const Message& m) {
  PutName(out, m.Exchange);
  PutName(out, m.Route);
  PutMsgid(out, m.Sender_msgid);
  PutName(out, m.Sender);
  // The count is a single byte, so of 300 hops the first 255 go out.
  std::size_t hops = std::min<std::size_t>(m.Hops.size(), 255);
  PutU8(out, static_cast<std::uint8_t>(hops));
  out.append(reinterpret_cast<const char*>(m.Hops.data()), hops * sizeof(std::uint32_t));
  PutBlock32(out, m.Payload);
}

}  // namespace quorvex::ruvoproto
