// For tests that look at what the producer puts on the wire: a loopback TCP relay
// between a Kafka client and a single-broker mock cluster that decodes every
// Produce request passing through it (its acks, producer id and sequence), and
// can hold back the broker's answers to them.
//
// The broker names itself in its Metadata answers, and librdkafka makes a new
// connection to the address it learns there, which would bypass the relay. So in
// the broker's answers the relay replaces the broker's address by its own (same
// length: only the port changes), and every connection the client makes after
// the bootstrap one passes through the relay too.
//
// Thread-safety: every operation may be called from any thread. Ownership: the relay
// owns its listener, its connections and their threads; the destructor closes the
// sockets and joins the threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"

namespace quorvex::emitter::testing {

// What the relay reads from one Produce request.
struct ProduceRequest {
  std::int16_t Acks = 0;
  // Of the first record batch: the idempotent producer's id (-1: none) and the
  // batch's first sequence number (-1: none). A broker keeps one copy of a batch
  // whose producer id and sequence it has appended already.
  std::int64_t ProducerId = -1;
  std::int32_t BaseSequence = -1;
  bool operator==(const ProduceRequest&) const = default;
};

// One Kafka request frame (from the request header on, without the size prefix)
// decoded when it is a Produce request; nullopt for any other request. Decodes
// Produce versions 0 to 2 (acks first), 3 to 8 (after the nullable transactional
// id) and the flexible versions 9 and later (tagged fields in the header, compact
// strings, counts and sizes). An error when the frame is cut short.
[[nodiscard]] std::expected<std::optional<ProduceRequest>, error> DecodeProduce(std::span<const std::uint8_t> frame);

class ProduceRelay {
 public:
  // A relay on 127.0.0.1 (a port the system picks) to the broker listening on
  // 127.0.0.1:broker_port.
  [[nodiscard]] static std::expected<std::unique_ptr<ProduceRelay>, error> Start(std::uint16_t broker_port);
  ~ProduceRelay();
  ProduceRelay(const ProduceRelay&) = delete;
  ProduceRelay& operator=(const ProduceRelay&) = delete;

  // "127.0.0.1:port", the bootstrap address for the client.
  std::string Address() const;

  // Every Produce request relayed so far, in arrival order, then forgotten. A
  // request is recorded before it is passed on to the broker.
  std::vector<ProduceRequest> TakeProduces();
  // Requests that could not be decoded (each also ends its connection).
  int Undecodable() const;

  // While stalled, the broker's answers to Produce requests are held back (the
  // requests still reach it), as by a broker that appends records but cannot
  // confirm them; the held answers go on once the stall ends, on the connections
  // the client still has open.
  void Stall(bool stalled);

  // While frozen, the relay reads no more requests: they stay unread in the
  // connections, as with a broker that hangs.
  void Freeze(bool frozen);
  // Down: every connection is closed at once, with what it had not read, and
  // new ones are closed as they come, as with a broker that died; up again: the
  // relay serves new connections on the same port, as a restarted broker does.
  void SetDown(bool down);

 private:
  ProduceRelay(int listener, std::uint16_t port, std::uint16_t broker_port);
  void acceptLoop();
  // Copies frames from one socket to the other until either side ends.
  void pump(int from, int to, bool requests);

  const int listener_;
  const std::uint16_t port_;
  const std::uint16_t broker_port_;
  std::thread acceptor_;

  mutable platform::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<int> sockets_ GUARDED_BY(mu_);        // both ends of every connection
  std::vector<std::thread> pumps_ GUARDED_BY(mu_);  // joined by the destructor
  std::vector<ProduceRequest> requests_ GUARDED_BY(mu_);
  int undecodable_ GUARDED_BY(mu_) = 0;
  bool stalled_ GUARDED_BY(mu_) = false;
  // Produce requests awaiting their answer: client socket and correlation id.
  std::set<std::pair<int, std::int32_t>> awaiting_ GUARDED_BY(mu_);
  std::condition_variable unstalled_;                // stalled_ became false, or stopping_ true
  bool frozen_ GUARDED_BY(mu_) = false;
  bool down_ GUARDED_BY(mu_) = false;
  std::uint64_t kills_ GUARDED_BY(mu_) = 0;          // SetDown(true) calls so far
  std::condition_variable thawed_;                   // frozen_ became false, kills_ grew, or stopping_ true
};

}  // namespace quorvex::emitter::testing
