/*
 * Builds the small value types of the protocol and prints command requests for diagnostics. Names
 * and ids are filled by plain byte copies, and NewMessage combines both into a message ready to
 * publish.
 */
#include "ruvoproto/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace quorvex::ruvoproto {

ruvo_rk Rk(std::string_view text) {
  ruvo_rk rk;
  // The cut comes before the narrowing: a text of 300 bytes gives 127, while narrowing first would
  // give 44.
  rk.Len = static_cast<std::uint8_t>(std::min(text.size(), kMaxNameLen));
  std::memcpy(rk.Name.data(), text.data(), rk.Len);
  return rk;
}

void ruvo_msgid::SetUint32(std::uint32_t a, std::uint32_t b) {
  // Copying the bytes keeps the host's order and needs no alignment of d.
  std::memcpy(d.data(), &a, 4);
  std::memcpy(d.data() + 4, &b, 4);
}

void ruvo_msgid::SetUint64(std::uint64_t a) { std::memcpy(d.data(), &a, 8); }

std::array<std::uint32_t, 4> ruvo_msgid::GetUint32() const {
  std::array<std::uint32_t, 4> v{};
  std::memcpy(v.data(), d.data(), 16);
  return v;
}

std::array<std::uint64_t, 2> ruvo_msgid::GetUint64() const {
  std::array<std::uint64_t, 2> v{};
  std::memcpy(v.data(), d.data(), 16);
  return v;
}

Message NewMessage(std::string_view exchange, std::string_view route, std::string payload) {
  // Message ids only need to differ between messages of one sender; a per-thread
  // generator keeps publishing free of a shared lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  Message m;
  m.Exchange = Rk(exchange);
  m.Route = Rk(route);
  m.Payload = std::move(payload);
  // Only bytes 0..7 are set; the rest keep the zeros of a fresh id.
  m.Sender_msgid.SetUint64(rng());
  return m;
}

std::string FormatInstr(const ruvo_cmd_instr* instr) {
  if (!instr) return "<nil>";
  switch (instr->cmd) {
    case CmdBindReq:
      return fmt::format("&{{cmd:0x{:04x} exchange:{} flags:0x{:04x} program:{}}}", instr->cmd,
                         instr->bind.Exchange.View(), instr->bind.Flags, instr->bind.Program);
    case CmdUnbindReq:
      return fmt::format("&{{cmd:0x{:04x} exchange:{} route_id:{}}}", instr->cmd, instr->unbind.Exchange.View(),
                         instr->unbind.RouteId);
    // Other kinds print the code alone, so a heartbeat request reads &{cmd:0x4848}.
    default:
      return fmt::format("&{{cmd:0x{:04x}}}", instr->cmd);
  }
}

}  // namespace quorvex::ruvoproto
