// Telemetry: the holder of the service's statistics. It names statistics with
// stream tags, registers the ones every run shows, restores the names of earlier
// statistics from the stats file, and writes the stats document for "/stats" and
// into the stats file.
//
// Statistic names: the metric text, then
//   |ST[component:quorvex,service:<svc>,host:<host>,kind:<kind>,operation:<op>,units:<units>]
// with <svc> the context's service name ("quorvex" when it carries none) and the
// units part only when units are given.
//
// Settings (read once, by NewTelemetry, except the file which JSONMetrics reads
// on each call): "service_name" (default "quorvex"), "stats/file" (default
// "/var/log/vantorel/quorvex_stats.json"; empty: nothing is read or written),
// "stats/clear_old" (default "300s"; zero: restored names are never cleared).
//
// Thread-safety: every operation may be called from any thread. Ownership: the
// Telemetry owns its Stats (shared with callers that keep a reference), the
// clear-old thread and, once tracing is attached, the span recorder; Close (or the
// destructor) stops the clear-old thread and closes the recorder.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <opentracing/tracer.h>

#include "errors/errors.h"
#include "logger/logger.h"
#include "platform/context.h"
#include "platform/mutex.h"
#include "publisher/publisher.h"
#include "stats/clear_old.h"
#include "stats/stats.h"

namespace quorvex::stats {

class Telemetry;

// log may be null (NullLog is used); pub may be null and is handed to the span
// recorder once tracing is attached. Fails when the stats file cannot be read or
// decoded ("unable to read metrics stats data file", "unable to decode metrics
// stats data file", code Stats); both are also logged at ERROR.
[[nodiscard]] std::expected<std::shared_ptr<Telemetry>, errors::ErrorPtr> NewTelemetry(
    std::shared_ptr<logger::Logger> log, std::shared_ptr<publisher::RuvoPublisher> pub);

class Telemetry {
 public:
  ~Telemetry();  // Close
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // The machine's host name, "unknown" when it cannot be read.
  const std::string& Host() const { return host_; }
  stats::Stats& Stats() const { return *stats_; }

  // The statistic name of metric with the stream tags above.
  std::string Metric(const platform::Ctx& ctx, std::string_view metric, std::string_view kind,
                     std::string_view operation, std::string_view units) const;
  // As Metric, with ",key:value" for each extra pair before the closing "]".
  std::string MetricData(const platform::Ctx& ctx, std::string_view metric, std::string_view kind,
                         std::string_view operation, std::string_view units,
                         const std::map<std::string, std::string>& extra) const;

  // The stats document; also written to the stats file when one is configured (a
  // failed write is logged at ERROR, "unable to write metrics stats to data file",
  // and does not fail the call).
  [[nodiscard]] std::expected<std::string, errors::ErrorPtr> JSONMetrics(const platform::Ctx& ctx);

  // The tracer the request middleware starts spans with; null until tracing is
  // attached.
  std::shared_ptr<opentracing::Tracer> Tracer() const { return tracer_; }

  // Stops the clear-old thread (a pending pass is dropped) and closes the span
  // recorder, if any. Repeated calls do nothing.
  void Close();

 private:
  friend std::expected<std::shared_ptr<Telemetry>, errors::ErrorPtr> NewTelemetry(
      std::shared_ptr<logger::Logger>, std::shared_ptr<publisher::RuvoPublisher>);

  Telemetry(std::string host, std::shared_ptr<logger::Logger> log, std::shared_ptr<publisher::RuvoPublisher> pub,
            std::shared_ptr<stats::Stats> stats);

  // Registers the statistics every run shows and restores names from the stats
  // file; called once, by NewTelemetry.
  [[nodiscard]] errors::ErrorPtr InitializeStats();
  [[nodiscard]] error startClearOld(RestoredNames names);
  std::string name(const platform::Ctx& ctx, std::string_view metric, std::string_view kind,
                   std::string_view operation, std::string_view units,
                   const std::map<std::string, std::string>* extra) const;

  const std::string host_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<stats::Stats> stats_;

  // Tracing attachment, filled when the tracer module is wired in: NewTelemetry
  // creates the span recorder from log_ and pub_ after taking the host name, and
  // the tracer on that recorder after creating the Stats. close_recorder_ closes
  // the recorder; Close calls it once.
  const std::shared_ptr<publisher::RuvoPublisher> pub_;
  std::shared_ptr<opentracing::Tracer> tracer_;
  std::function<void()> close_recorder_;

  platform::Mutex file_mu_;  // one writer of the stats file at a time

  platform::Mutex close_mu_;
  platform::CancelFunc cancel_clear_old_ GUARDED_BY(close_mu_);
  std::thread clear_old_ GUARDED_BY(close_mu_);
  bool closed_ GUARDED_BY(close_mu_) = false;
};

}  // namespace quorvex::stats
