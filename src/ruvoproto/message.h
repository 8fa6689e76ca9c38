// The broker's message record and the small fixed-size values that travel in
// broker frames: short names (`ruvo_rk`), message ids (`ruvo_msgid`), bind and
// unbind requests, and the protocol's code and mode words.
//
// Plain values: copy them freely; not synchronised (one owner at a time).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorvex::ruvoproto {

// The longest name (exchange, route, sender) the protocol carries.
inline constexpr std::size_t kMaxNameLen = 127;

// A short name: the first Len bytes of Name are in use.
struct ruvo_rk {
  std::array<char, kMaxNameLen> Name{};
  std::uint8_t Len = 0;

  std::string ToString() const { return std::string(Name.data(), Len); }
  std::string_view View() const { return std::string_view(Name.data(), Len); }
  bool operator==(const ruvo_rk& o) const { return View() == o.View(); }
};

// A name from text, cut to its first 127 bytes (without regard to UTF-8).
ruvo_rk Rk(std::string_view text);

// A sender's message id. The integer views use the host's byte order, as the
// broker passes the 16 bytes through untouched.
struct ruvo_msgid {
  std::array<std::uint8_t, 16> d{};

  void SetUint32(std::uint32_t a, std::uint32_t b);  // bytes 0..7; 8..15 unchanged
  void SetUint64(std::uint64_t a);                   // bytes 0..7
  std::array<std::uint32_t, 4> GetUint32() const;
  std::array<std::uint64_t, 2> GetUint64() const;
  bool operator==(const ruvo_msgid&) const = default;
};

// One broker message, as delivered or as built for publishing.
struct Message {
  std::vector<std::uint32_t> Hops;  // broker ids the message passed, host byte order
  ruvo_rk Route;
  ruvo_rk Sender;
  ruvo_rk Exchange;
  ruvo_msgid Sender_msgid;
  std::uint64_t Arrival_time = 0;  // not carried by the protocol: always 0
  std::string Payload;
};

// A message for publishing: exchange and route cut to 127 bytes, message id
// bytes 0..7 random and 8..15 zero. Thread-safe.
Message NewMessage(std::string_view exchange, std::string_view route, std::string payload);

struct BindReq {
  ruvo_rk Exchange;
  std::uint16_t Flags = 0;
  std::string Program;
  std::uint32_t OutRouteId = 0;  // from the reply
};

struct UnbindReq {
  ruvo_rk Exchange;
  std::uint32_t RouteId = 0;
  std::uint32_t OutSuccess = 0;  // from the reply
};

using StatusMap = std::map<std::string, std::uint32_t>;

// Command codes of the command connection (u16, big-endian on the wire).
using protoCommand = std::uint16_t;
inline constexpr protoCommand CmdAuth = 0xAAAA;          // client: login
inline constexpr protoCommand CmdAuthOK = 0xAA00;        // broker: login accepted
inline constexpr protoCommand CmdProtoError = 0xEEEE;    // broker: protocol error, login refused
inline constexpr protoCommand CmdHeartbeatReq = 0x4848;  // client: announce heartbeat interval
inline constexpr protoCommand CmdHeartbeat = 0xBEA7;     // both
inline constexpr protoCommand CmdBindReq = 0xB170;
inline constexpr protoCommand CmdBindReply = 0xB171;
inline constexpr protoCommand CmdUnbindReq = 0x071B;
inline constexpr protoCommand CmdUnbindReply = 0x171B;
inline constexpr protoCommand CmdStatusReq = 0xC7A7;
inline constexpr protoCommand CmdStatusReply = 0x57A7;

// One command request for the command worker, with the data of its kind.
struct ruvo_cmd_instr {
  protoCommand cmd = 0;
  std::chrono::nanoseconds hb_interval{};  // heartbeat requests
  StatusMap status;                        // status requests: filled from the reply
  BindReq bind;                            // bind requests
  UnbindReq unbind;                        // unbind requests
  error login_err;                         // login feedback (synchronous hooks)
};

// The printed form of a request (or "<nil>"), as protocol violations show it.
std::string FormatInstr(const ruvo_cmd_instr* instr);

// Mode words: the first u32 a client sends on a new connection.
inline constexpr std::uint32_t ModeCommand = 0xCC50CAFE;
inline constexpr std::uint32_t ModeData = 0xCC50FACE;

// Login method: always plain (user name and password in the clear).
inline constexpr std::uint16_t AuthPlain = 0;

}  // namespace quorvex::ruvoproto
