// The KafkaWriter over librdkafka's C API; the only file of the service that
// includes rdkafka.h.
//
// The producer is asynchronous and batching. Messages are partitioned by
// LeastBytes. Delivery reports come back through librdkafka's event API, a batch
// of reports per event, on a delivery thread the writer owns; the reports of one
// event are grouped by topic, partition and outcome, and each group is one call of
// the Completion. The producer's log lines go through the settings' log functions
// (with the password filtered out); its error events go to the error log function.
//
// A full local queue is waited out until the caller's context ends or the
// settings' Timeout has passed (the delivery thread wakes the waiters as reports
// free room). Close flushes for at most the settings' Timeout, then purges what is left so that it comes back as failed
// reports: nothing leaves the writer without reaching the Completion.
//
// Connection state comes from librdkafka's statistics (kStatsInterval, which
// the writer sets itself): a broker whose "state" is "UP" has a live, usable
// connection. Error events alone cannot say that: librdkafka also reports "all
// brokers down" when it closes an idle connection, which it opens again at once.
// For the same reason one sample without a broker up is not enough: the writer
// is ready from the first sample with a broker up until two samples in a row
// have none. Its Error is the latest error event's text since a broker was
// last seen up.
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

// The brokers that a librdkafka statistics document shows with a connection up;
// its internal and logical brokers are no connections and do not count. 0 for a
// document that cannot be read.
int BrokersUp(std::string_view stats_json);

// A producer with settings, reporting to completion. warm_topics are looked up at
// once, so their first messages do not wait for the producer's next metadata scan.
// Fails only when librdkafka refuses the configuration (for example an unreadable
// CA file); no connection is made before the first write.
[[nodiscard]] std::expected<std::unique_ptr<KafkaWriter>, error> NewRdKafkaWriter(const ProducerSettings& settings,
                                                                    Completion completion,
                                                                    const std::vector<std::string>& warm_topics = {});

}  // namespace quorvex::emitter
