// KafkaWriter: the Kafka producer as the emitter sees it. WriteMessages hands
// messages to an asynchronous, batching producer and returns once they are queued;
// the outcome of every written batch goes to the Completion given when the writer
// was made. Close writes what is still pending (bounded by the writer's timeout),
// drops and reports what it could not write, and releases the producer.
//
// Thread-safety: WriteMessages may be called from any number of threads at once;
// Close waits for running WriteMessages calls, and every call after it fails.
// The Completion runs on a thread the writer owns, one batch at a time.
// Ownership: the writer owns its producer and the thread that serves it; Close (or the
// destructor) joins the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::emitter {

// One Kafka message. The writer copies what it needs before WriteMessages returns;
// in a Completion the views point into the producer's memory and are valid only
// during the call.
struct Message {
  std::string_view Topic;
  std::int32_t Partition = -1;  // chosen by the producer; -1 when writing
  std::string_view Key;         // empty: no key
  std::string_view Value;
};

// The outcome of one written batch: its messages (one topic and partition) and the
// error that ended them, or nullptr when they were written.
using Completion = std::function<void(std::span<const Message> batch, const error& err)>;

// The producer's broker connections, as the readiness endpoint reports them.
struct ConnectionState {
  // A connection to a broker is up (how the writer judges it: see its header).
  bool Ready = false;
  // Brokers with a connection up at the producer's latest look.
  int BrokersUp = 0;
  // The latest error the producer reported since a broker was last seen up
  // (such as a transport, TLS or authentication failure), without the
  // password; empty when none.
  std::string Error;
};

class KafkaWriter {
 public:
  virtual ~KafkaWriter() = default;

  // Queues the messages in order. A message the producer cannot queue at once
  // (its local queue is full) is retried until ctx ends, and for at most the
  // writer's own timeout. While no producer can write, it waits for one (see
  // StopWaiting) until ctx ends. Stops at the first message it cannot queue and
  // returns why; the ones before it stay queued.
  [[nodiscard]] virtual error WriteMessages(const platform::Ctx& ctx, std::span<const Message> messages) = 0;

  // Writes the batches still pending and waits for their outcomes; what is not
  // written by the writer's timeout is dropped and reported to the Completion as
  // failed. Returns an error when anything had to be dropped. Later calls do nothing.
  [[nodiscard]] virtual error Close() = 0;

  // The connections as last seen; never waits on the network.
  virtual ConnectionState Connection() const = 0;

  // While no producer can write (one failed and the next is not made yet),
  // WriteMessages waits for the next one, so that its caller takes no more work
  // meanwhile. From this call on, such waits end at once with an error, as
  // they do at Close, and waits for room in a full queue end at the latest the
  // writer's timeout after this call: for an orderly stop, which must not wait
  // on Kafka for longer.
  virtual void StopWaiting() {}
};

}  // namespace quorvex::emitter
