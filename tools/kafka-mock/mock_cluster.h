// A local Kafka for tests, the demo and benchmarks: librdkafka's mock cluster,
// listening on loopback (plaintext, no authentication), and a small consumer
// that reads back what arrived.
//
// The mock cluster creates a topic on its first use with 4 partitions unless
// CreateTopic made it first. It keeps only about 5 MiB per partition: older
// records are trimmed, so count large volumes with EndOffsets, not by reading.
//
// Thread-safety: every operation may be called from any thread. Ownership: the
// Cluster owns the mock brokers and its internal client; they stop when it is
// destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorvex::kafkamock {

struct Record {
  std::string Topic;
  std::int32_t Partition = 0;
  std::int64_t Offset = 0;
  std::optional<std::string> Key;  // nullopt: the record has no key
  std::string Value;
};

class Cluster {
 public:
  // A cluster of `brokers` brokers (at least 1) on 127.0.0.1, on ports the system
  // picks.
  [[nodiscard]] static std::expected<std::unique_ptr<Cluster>, error> Start(int brokers = 1);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The bootstrap address list, "127.0.0.1:port,...".
  const std::string& Bootstraps() const { return bootstraps_; }

  [[nodiscard]] error CreateTopic(const std::string& topic, int partitions);
  // Takes every broker down (connections dropped, none accepted) or back up.
  // The ports stay the same; a request read but not yet answered is answered
  // never, and what it carried may or may not have been appended.
  [[nodiscard]] error SetDown(bool down);
  // Every broker holds back each answer for rtt (zero: answers at once), as a
  // stalled broker does.
  [[nodiscard]] error SetDelay(std::chrono::milliseconds rtt);
  // Whether the brokers offer the idempotent producer (InitProducerId), as
  // brokers before 0.11 and some Kafka-compatible services do not. Offered by
  // default.
  [[nodiscard]] error SetIdempotence(bool offered);

  // Each partition's end offset (the offset the next record will get), in
  // partition order.
  [[nodiscard]] std::expected<std::vector<std::int64_t>, error> EndOffsets(const std::string& topic,
                                                             std::chrono::milliseconds timeout);
  // The sum of EndOffsets once it reaches at least `count`, or an error when it has
  // not by the timeout.
  [[nodiscard]] std::expected<std::int64_t, error> WaitForCount(const std::string& topic, std::int64_t count,
                                                  std::chrono::milliseconds timeout);
  // Every record the topic holds now, partition by partition, in offset order.
  [[nodiscard]] std::expected<std::vector<Record>, error> ReadAll(const std::string& topic,
                                                                  std::chrono::milliseconds timeout);

 private:
  struct Handles;
  explicit Cluster(std::unique_ptr<Handles> handles);

  std::unique_ptr<Handles> h_;
  std::string bootstraps_;
};

}  // namespace quorvex::kafkamock
