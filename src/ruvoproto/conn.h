// TCP connections for the broker protocol: Dial with a connect timeout, Listen on
// loopback, and a Conn that is both the Source and the Sink of the frame layer.
//
// Thread-safety: one task may read while another writes, and Close may be called
// from any task at any time: it shuts the socket down (shutdown(2)), which ends
// reads and writes blocked in other tasks; the descriptor itself is released only
// when the last owner drops the Conn, so it is never reused under a running read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "ruvoproto/io.h"

namespace quorvex::ruvoproto {

// The error of a read or write on a connection that was closed locally.
[[nodiscard]] const error& ErrClosed();

class Conn final : public Source, public Sink {
 public:
  // Takes ownership of a connected socket.
  Conn(int fd, std::string peer);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port, trying each address, each within timeout. No-delay is
  // switched on. cancel_fd, when not -1, is polled too: once readable the dial
  // gives up at once.
  [[nodiscard]] static std::expected<std::shared_ptr<Conn>, error> Dial(std::string_view host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout, int cancel_fd = -1);

  [[nodiscard]] std::expected<std::size_t, error> Read(std::span<std::uint8_t> buf) override;
  bool WaitReadable(std::chrono::milliseconds patience) override;
  using Sink::Write;
  [[nodiscard]] error Write(std::span<const std::uint8_t> bytes) override;
  // The same, telling in written how many bytes went out, also when it fails.
  [[nodiscard]] error Write(std::span<const std::uint8_t> bytes, std::size_t& written);

  [[nodiscard]] error SetNoDelay(bool on);
  // Shuts both directions down; later and blocked reads and writes fail with ErrClosed().
  void Close();
  // Stops receiving: a blocked read wakes, what had arrived is still read, and
  // then reads end as at the peer's close (ErrEOF). Writes go on.
  void CloseRead();
  bool Closed() const { return closed_.load(); }
  const std::string& Peer() const { return peer_; }
  // The IPv4 address of the peer in host byte order, 0 when not IPv4.
  std::uint32_t PeerIPv4() const;

 private:
  const int fd_;
  const std::string peer_;
  std::atomic<bool> closed_{false};
};

// A listening socket. Close wakes a blocked Accept. Thread-safe.
class Listener {
 public:
  ~Listener();
  // Listens on host (numeric address) and port; port 0 lets the system choose.
  [[nodiscard]] static std::expected<std::unique_ptr<Listener>, error> Listen(std::string_view host,
                                                                              std::uint16_t port);

  [[nodiscard]] std::expected<std::shared_ptr<Conn>, error> Accept();
  std::uint16_t Port() const { return port_; }
  void Close();

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  const int fd_;
  const std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorvex::ruvoproto
