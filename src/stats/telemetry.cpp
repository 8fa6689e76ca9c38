/*
 * Builds the Telemetry, fills its Stats at start and writes them out on request. NewTelemetry
 * attaches tracing first, then InitializeStats registers the fixed statistics and adds names from
 * the stats file, which startClearOld hands to a delayed thread. JSONMetrics later turns the same
 * Stats into the document and stores it in that file, where the next start finds the names. Close
 * undoes the start: it cancels and joins the thread, then closes the span recorder. Two mutexes
 * are used, one for the state Close takes over and one for writing the file.
 */
#include "stats/telemetry.h"

#include <utility>

#include "config/config.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "request/request.h"
#include "stats/stats_file.h"
#include "tracer/ruvo_recorder.h"

namespace quorvex::stats {
namespace {

// These texts serve both as the error's message and, for the file failures, as the log line, so
// the two stay identical.
constexpr const char* kNotInitialized = "stats recorder not initialized";
constexpr const char* kReadFailed = "unable to read metrics stats data file";
constexpr const char* kDecodeFailed = "unable to decode metrics stats data file";
constexpr const char* kWriteFailed = "unable to write metrics stats to data file";

}  // namespace

std::expected<std::shared_ptr<Telemetry>, errors::ErrorPtr> NewTelemetry(
    std::shared_ptr<logger::Logger> log, std::shared_ptr<publisher::RuvoPublisher> pub) {
  if (!log) log = logger::NullLog();
  std::string host = platform::HostName();
  if (host.empty()) host = "unknown";
  auto stats = std::make_shared<Stats>();
  // The constructor is private and open to this function as a friend; make_shared could not call
  // it.
  std::shared_ptr<Telemetry> t(new Telemetry(std::move(host), std::move(log), std::move(pub), std::move(stats)));
  // The span recorder publishes through pub; the tracer records into it. Close
  // closes the recorder.
  auto tracing = tracer::NewTracing(t->log_, t->pub_);
  t->tracer_ = tracing.Tracer;
  // Set before the recorder's start is checked: on an early return below, t is destroyed, and its
  // destructor calls Close, which then closes the recorder.
  t->close_recorder_ = [recorder = tracing.Recorder] { recorder->Close(); };
  if (error err = tracing.Recorder->StartError()) {
    return std::unexpected(errors::Wrap(err, errors::ErrStats, "unable to start span recorder"));
  }
  // Runs last because it may start the clear-old thread; a failure here also ends in Close through
  // the destructor.
  if (auto err = t->InitializeStats()) return std::unexpected(err);
  return t;
}

Telemetry::Telemetry(std::string host, std::shared_ptr<logger::Logger> log,
                     std::shared_ptr<publisher::RuvoPublisher> pub, std::shared_ptr<stats::Stats> stats)
    : host_(std::move(host)), log_(std::move(log)), stats_(std::move(stats)), pub_(std::move(pub)) {}

Telemetry::~Telemetry() { Close(); }

// Takes the thread and the recorder callback out under the lock, then joins and closes outside it,
// so close_mu_ is not held during a wait that may last as long as a running clear pass.
void Telemetry::Close() {
  std::thread clear_old;
  std::function<void()> close_recorder;
  {
    platform::MutexLock lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    // Cancelling comes before the join: otherwise the join would last for the rest of the delay,
    // 300 seconds by default. The function is empty when no clear-old thread was set up.
    if (cancel_clear_old_) cancel_clear_old_();
    clear_old = std::move(clear_old_);
    close_recorder = std::move(close_recorder_);
  }
  // Not joinable when nothing was restored or clearing is off.
  if (clear_old.joinable()) clear_old.join();
  if (close_recorder) close_recorder();
}

std::string Telemetry::name(const platform::Ctx& ctx, std::string_view metric, std::string_view kind,
                            std::string_view operation, std::string_view units,
                            const std::map<std::string, std::string>* extra) const {
  auto svc = request::ContextService(ctx);
  std::string out;
  // The fixed text takes 61 bytes with units, so 80 leaves 19 for the service name. Longer names
  // and extra pairs only cost another allocation.
  out.reserve(metric.size() + kind.size() + operation.size() + units.size() + host_.size() + 80);
  // The finished text is the statistic's key, and names from an earlier run are matched against it
  // whole. Changing the order or spelling of a tag therefore makes a different statistic.
  out.append(metric).append("|ST[component:quorvex,service:").append(svc ? *svc : std::string_view("quorvex"));
  out.append(",host:").append(host_);
  out.append(",kind:").append(kind);
  out.append(",operation:").append(operation);
  if (!units.empty()) out.append(",units:").append(units);
  if (extra) {
    // A std::map is walked in key order, so equal pairs give the same name however they were
    // inserted.
    for (const auto& [k, v] : *extra) out.append(",").append(k).append(":").append(v);
  }
  out.append("]");
  return out;
}

std::string Telemetry::Metric(const platform::Ctx& ctx, std::string_view metric, std::string_view kind,
                              std::string_view operation, std::string_view units) const {
  return name(ctx, metric, kind, operation, units, nullptr);
}

std::string Telemetry::MetricData(const platform::Ctx& ctx, std::string_view metric, std::string_view kind,
                                  std::string_view operation, std::string_view units,
                                  const std::map<std::string, std::string>& extra) const {
  return name(ctx, metric, kind, operation, units, &extra);
}

errors::ErrorPtr Telemetry::InitializeStats() {
  if (!stats_) return errors::New(errors::ErrStats, kNotInitialized);
  // The names below take their service tag from this context, so it must carry the configured
  // service name.
  auto ctx = request::WithValue(platform::Background(), request::ContextKey::Service, config::ServiceName());

  // Registration comes before the file is read: the restore loop skips names that already exist,
  // so these keep the kind given here whatever the file says.
  stats_->Set(Metric(ctx, "alloc", "server", "stats", "bytes"), 0);
  stats_->Set(Metric(ctx, "total_alloc", "server", "stats", "bytes"), 0);
  stats_->Set(Metric(ctx, "tasks", "server", "stats", ""), 0);
  stats_->Set(Metric(ctx, "log_backlog", "server", "stats", "messages"), 0);
  stats_->SetText(Metric(ctx, "commit_id", "server", "stats", ""), "");
  stats_->Set(Metric(ctx, "received", "message", "ruvo", "operations"), 0);
  stats_->Set(Metric(ctx, "sent", "message", "send", "operations"), 0);
  stats_->Set(Metric(ctx, "dropped", "message", "send", "operations"), 0);
  stats_->Set(Metric(ctx, "dropped", "message", "parse", "operations"), 0);
  stats_->Set(Metric(ctx, "errors", "message", "send", "operations"), 0);

  std::string path = config::StatsFile();
  if (path.empty()) return nullptr;

  logger::Fields fields{{"file", path}};
  auto content = ReadStatsFile(path);
  if (!content) {
    auto err = errors::Wrap(content.error(), errors::ErrStats, kReadFailed);
    log_->Write(ctx, logger::ERROR, err, &fields, kReadFailed);
    return err;
  }
  // Covers both a missing file and one of zero length; the decoder would refuse empty text as not
  // being JSON.
  if (content->empty()) return nullptr;
  auto decoded = DecodeStatsFile(*content);
  if (!decoded) {
    auto err = errors::Wrap(decoded.error(), errors::ErrStats, kDecodeFailed);
    log_->Write(ctx, logger::ERROR, err, &fields, kDecodeFailed);
    return err;
  }

  RestoredNames restored;
  for (const auto& [name, type] : *decoded) {
    // The length check drops an absent type ("") and longer ones such as "ss", and makes type[0]
    // below a valid letter.
    if (type.size() != 1 || stats_->Get(name)) continue;
    switch (type[0]) {
      case 'I':
      case 'L':
      case 'i':
      case 'l':
      case 'n':
        stats_->Set(name, 0);
        // Names are sorted by kind because ClearOld later has to tell an untouched counter,
        // histogram or text from one in use.
        restored.Counters.push_back(name);
        break;
      case 'H':
      case 'h':
        stats_->NewHistogram(name);
        restored.Histograms.push_back(name);
        break;
      case 's':
        stats_->SetText(name, "");
        restored.Texts.push_back(name);
        break;
      default:
        break;
    }
  }
  // With nothing restored there is nothing to clear, so no thread is started.
  if (!restored.empty()) {
    if (error err = startClearOld(std::move(restored))) {
      return errors::Wrap(err, errors::ErrStats, "unable to start clearing old statistics");
    }
  }
  return nullptr;
}

error Telemetry::startClearOld(RestoredNames names) {
  platform::Duration delay = config::StatsClearOld();
  if (delay == platform::Duration::zero()) return nullptr;
  // The context hangs on Background, not on a request, so that Close alone ends the wait.
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  platform::MutexLock lock(close_mu_);
  cancel_clear_old_ = cancel;
  // The thread holds the Stats, not the Telemetry: Close joins it before the
  // Telemetry goes away, but it must not keep the Telemetry alive either.
  auto t =
      platform::StartThread("clearing old statistics", [ctx = ctx, stats = stats_, delay, names = std::move(names)] {
        // True means cancelled: the pass is dropped and the restored entries stay.
        if (ctx->WaitFor(delay)) return;  // closed first
        ClearOld(*stats, names);
      });
  if (!t) return t.error();
  clear_old_ = std::move(*t);
  return nullptr;
}

std::expected<std::string, errors::ErrorPtr> Telemetry::JSONMetrics(const platform::Ctx& ctx) {
  if (!stats_) return std::unexpected(errors::New(errors::ErrStats, kNotInitialized));
  // Building the document cannot fail (every value is a number or a string the
  // writer escapes), so there is no "unable to retrieve stats JSON data" path.
  std::string doc = stats_->JSONMetrics();

  std::string path = config::StatsFile();
  if (!path.empty()) {
    error werr;
    {
      // Writers share one temporary file name beside the path, so two at once would mix their
      // data. The lock covers the write alone; building the document and logging happen outside
      // it.
      platform::MutexLock lock(file_mu_);
      werr = WriteStatsFile(path, doc);
    }
    if (werr) {
      logger::Fields fields{{"file", path}};
      log_->Write(ctx, logger::ERROR, errors::Wrap(werr, errors::ErrStats, kWriteFailed), &fields, kWriteFailed);
    }
  }
  // A failed write has been logged by now, and the caller still gets the document.
  return doc;
}

}  // namespace quorvex::stats
