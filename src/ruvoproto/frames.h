// Every frame of the broker's command and data connections, for both sides:
// the client side (login, commands, publishing, reading replies and deliveries)
// and the broker side that the local test broker speaks (reading logins,
// commands and published messages, writing replies and deliveries).
//
// Append* functions add one complete frame to an output buffer, so a frame goes
// out in one write; Read* functions read one frame (after its code, where the
// caller dispatches on the code) through a Reader. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "ruvoproto/io.h"
#include "ruvoproto/message.h"

namespace quorvex::ruvoproto {

// The largest payload accepted on a connection. The protocol allows 4 GiB; a
// larger message ends the connection instead of exhausting memory.
inline constexpr std::size_t kMaxPayload = 256u << 20;
// The largest delivered message a client takes by default; longer ones are
// refused and skipped (ReadDelivery with a skipped counter).
inline constexpr std::size_t kDefaultMaxMessageBytes = 16u << 20;
// How long a refused login waits for the broker's reason after the refusal code.
inline constexpr std::chrono::milliseconds kRefusalReasonPatience{1000};
// The most name bytes a status reply may carry in total.
inline constexpr std::size_t kMaxStatusBytes = 1u << 20;

// ---- client side ----

struct LoginFields {
  std::string user;
  std::string queue;
  std::string queue_type;
  std::string password;
};

// Writes the mode word: the first four bytes of every connection.
[[nodiscard]] error WriteMode(Sink& out, std::uint32_t mode);

// Logs in on a command connection whose mode word has gone out: writes the login
// command field by field (a failure names its step: "auth:cmd:", "auth:plain:",
// "auth:user:", "auth:queue:", "auth:pass:") and reads the reply. Returns the key
// that opens the data connection. An unknown response code is first passed to
// unknown_response as "server auth response 0x%04x unknown". A refusal fails with
// "auth:proto_error"; when the broker says why (a block16 after the code, within
// kRefusalReasonPatience), its text is the error's cause.
[[nodiscard]] std::expected<ruvo_rk, error> Login(Sink& out, Reader& in, const LoginFields& f,
                                    const std::function<void(const std::string&)>& unknown_response);

// Heartbeat request: the interval in whole milliseconds (rounded toward zero).
void AppendHeartbeatRequest(std::string& out, std::chrono::nanoseconds interval);
void AppendHeartbeat(std::string& out);
// "program too long" (and nothing appended) for a program over 65535 bytes.
[[nodiscard]] error AppendBindRequest(std::string& out, const BindReq& req);
void AppendUnbindRequest(std::string& out, const UnbindReq& req);
void AppendStatusRequest(std::string& out);
// Opening of a data connection: mode word and key.
void AppendDataOpen(std::string& out, const ruvo_rk& key);
// One published message (client to broker).
void AppendPublish(std::string& out, const Message& m);

// What a code read on the command connection turned out to be.
enum class ReplyKind { Heartbeat, Bind, Unbind, Status };

// Reads the fields of the reply whose code was just read into held, the oldest
// pending request (nullptr when none). A reply that does not match held, and any
// unknown code, is a protocol violation.
[[nodiscard]] std::expected<ReplyKind, error> ReadReply(Reader& in, protoCommand code, ruvo_cmd_instr* held);

// One delivered message (broker to client) into m, reusing its storage. A
// payload longer than max_payload fails with "block too long" before any byte of
// it is read. With oversized given, such a payload is left unread instead:
// m.Payload is empty and *oversized holds its length, for the caller to Skip
// (0 when the message was read whole).
// When the fields before the payload are all in the reader's buffer, they are
// read in place there with one bounds check each.
[[nodiscard]] error ReadDelivery(Reader& in, Message& m, std::size_t max_payload = kMaxPayload,
                                 std::size_t* oversized = nullptr);
// ReadDelivery reading every field through the reader, one call each: the
// reference the in-place read is checked against.
[[nodiscard]] error ReadDeliveryGeneral(Reader& in, Message& m, std::size_t max_payload = kMaxPayload,
                                        std::size_t* oversized = nullptr);

// ---- broker side ----

struct LoginRequest {
  std::uint16_t method = 0;
  LoginFields fields;
};

// The login command after the mode word: code, method, user, queue, password.
[[nodiscard]] std::expected<LoginRequest, error> ReadLoginRequest(Reader& in);
void AppendLoginAccepted(std::string& out, std::string_view key);
// A protocol error: 0xEEEE, a u16 length and the text (cut to 65535 bytes).
void AppendProtoError(std::string& out, std::string_view text);
// The key of a data connection opening, after its mode word.
[[nodiscard]] error ReadDataOpen(Reader& in, std::string& key);
// Command bodies after their code.
[[nodiscard]] error ReadHeartbeatRequest(Reader& in, std::chrono::milliseconds& interval);
[[nodiscard]] error ReadBindRequest(Reader& in, BindReq& req);
[[nodiscard]] error ReadUnbindRequest(Reader& in, UnbindReq& req);
void AppendBindReply(std::string& out, std::uint32_t route_id);
void AppendUnbindReply(std::string& out, std::uint32_t success);
void AppendStatusReply(std::string& out, const StatusMap& status);
// One published message (client to broker) into m.
[[nodiscard]] error ReadPublished(Reader& in, Message& m, std::size_t max_payload = kMaxPayload);
// One delivery (broker to client); at most 255 hops are written.
void AppendDelivery(std::string& out, const Message& m);

}  // namespace quorvex::ruvoproto
