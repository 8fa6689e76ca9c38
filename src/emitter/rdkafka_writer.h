// The KafkaWriter over librdkafka's C API; the only file of the service that
// includes rdkafka.h.
//
// Senders hand their messages to one producing thread the writer owns. That
// thread gives each message its partition (LeastBytes, exact, per topic; a
// topic's partitions are looked up when its first message comes), gathers each
// partition's messages into a batch in one block of memory, and hands a batch
// to librdkafka in one call once it is full (BatchLimits) or its first message
// has waited the linger. A batch handed over whole keeps its messages together
// in librdkafka's memory, which its walks over them need to stay fast.
// librdkafka's own linger is at most 1 ms. The same thread serves librdkafka's
// events: its delivery reports, a batch of reports per event, are grouped by
// topic, partition and outcome, and each group is one call of the Completion.
// The producer's log lines go through the settings' log functions (with the
// password filtered out); its error events, but for connection errors (see
// below), go to the error log function.
//
// The writer holds at most BatchLimits' QueueMessages messages and QueueBytes
// bytes, from their hand-over until their report. A sender that finds it full
// waits until its context ends or the settings' Timeout has passed (the
// producing thread wakes it as reports free room). A message that cannot be
// written after its hand-over (say, its topic does not exist) reaches the
// Completion as failed. Close hands over and flushes for at most the settings'
// Timeout, then purges what is left so that it comes back as failed reports:
// nothing leaves the writer without reaching the Completion.
//
// Connection state comes from librdkafka's statistics (kStatsInterval, which
// the writer sets itself): a broker whose "state" is "UP" has a live, usable
// connection, and the writer is ready while its latest sample shows one (while
// it shows none, no partitions are looked up). Error events alone cannot say
// that: librdkafka also reports "all brokers down" when it closes an idle
// connection, which it opens again at once. So connection
// errors are not logged one by one; two samples in a row without a broker up
// are an outage, logged once at Error through the settings' StateLog, and its
// end at Info (both only with an ErrorLog: they stand for connection errors).
// Its Error is the latest error event's text since a broker was last seen up.
//
// A fatal error (librdkafka's word: the producer can write nothing more, as
// when the cluster refuses the idempotent producer) makes the writer not ready
// with the reason and is logged once at Error. Senders wait for the next
// producer (see KafkaWriter::StopWaiting), what the failed producer held comes
// back through its reports and is queued again on the next one, which takes
// the senders once it is seen to write (a broker up and, when idempotent, its
// producer id assigned). Batches not yet handed over wait for it too. The next
// one is made after a back-off (1 s, doubled for each further failure before a
// message is written, up to 8 s). With the settings' Idempotence "auto", a
// cluster that refuses the idempotent producer gets, at once, a producer
// without it, with one warning.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emitter/kafka_writer.h"
#include "emitter/producer_settings.h"
#include "platform/error.h"

namespace quorvex::emitter {

// How often librdkafka reports its statistics to the writer.
inline constexpr std::chrono::milliseconds kStatsInterval{1000};

// What the writer reads from a librdkafka statistics document.
struct StatsSample {
  int BrokersUp = 0;             // as BrokersUp below
  std::string IdempotenceState;  // the idempotent producer's, "Assigned" once it may write; empty when none
};
StatsSample ReadStats(std::string_view stats_json);

// The brokers that a librdkafka statistics document shows with a connection up;
// its internal and logical brokers are no connections and do not count. 0 for a
// document that cannot be read.
int BrokersUp(std::string_view stats_json);

// A producer with settings, reporting to completion. warm_topics are looked up at
// once, so their first messages do not wait for the lookup.
// Fails only when librdkafka refuses the configuration (for example an unreadable
// CA file); no connection is made before the first write.
[[nodiscard]] std::expected<std::unique_ptr<KafkaWriter>, error> NewRdKafkaWriter(const ProducerSettings& settings,
                                                                    Completion completion,
                                                                    const std::vector<std::string>& warm_topics = {});

// For tests: raises a fatal error in the producer w now writes through, as
// librdkafka's own test hook does; w must come from NewRdKafkaWriter.
[[nodiscard]] error TestFatalError(KafkaWriter& w, std::string_view reason);

}  // namespace quorvex::emitter
