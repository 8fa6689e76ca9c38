#include "logger/logger.h"

#include <algorithm>
#include <chrono>
#include <source_location>

#include "config/config.h"
#include "errors/errors.h"
#include "logger/log_file.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "request/request.h"

namespace quorvex::logger {
namespace {

using namespace std::chrono_literals;

// How long Close lets the workers write what is still queued: long enough for the
// last lines of a stopping process, short enough not to hold up its exit when the
// output hangs.
constexpr auto kCloseGrace = 250ms;
// More writer threads than this only cost memory; the setting is a tuning knob, not
// a promise.
constexpr std::uint64_t kMaxWorkers = 1024;

constexpr std::string_view kExchange = "logging";
constexpr std::string_view kRoutePrefix = "logs.quorvex.";

bool fileConfigured(std::string_view path) { return !path.empty() && path != "stderr"; }

std::string_view typeName(LogType type) {
  switch (type) {
    case ErrorLog:
      return "error";
    case AccessLog:
      return "access";
    default:
      return "";
  }
}

// The request context keeps these values as text; reading them directly avoids
// building an error value for every log call made without them.
const std::string* contextText(const platform::Ctx& ctx, request::ContextKey key) {
  const auto* v = platform::ValueAs<std::string>(ctx, static_cast<std::int64_t>(key));
  return v && !v->empty() ? v : nullptr;
}

// Writes the logger's own complaint about `failed` to out. These lines are never
// published, so a broken broker cannot feed itself reports.
void writeNote(Sink& out, const Entry& failed, const std::string& msg, const error& cause, bool with_entry,
               std::source_location loc = std::source_location::current()) {
  Entry note =
      NewEntry(ERROR, failed.Type, failed.Service, msg, errors::Wrap(cause, errors::ErrLog, msg, loc), nullptr, false);
  // A failure of the logger is an error whatever the status of its cause.
  note.Level = ERROR;
  if (with_entry) note.DataEntry = std::make_shared<const Entry>(failed);
  out.Write(note.String() + "\n");
}

}  // namespace

std::string LogFilePath(std::string_view path, LogType type) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::string(path);
  return fmt::format("{}_{}{}", path.substr(0, dot), typeName(type), path.substr(dot));
}

Log::Log(logger::Level level, std::string service, std::shared_ptr<Sink> out, std::shared_ptr<Queue> ch)
    : out_(std::move(out)), ch_(std::move(ch)), svc_(std::move(service)), lvl_(level) {}

std::shared_ptr<Log> Log::New() {
  Options o;
  o.Level = ParseLevel(config::LogLevel());
  o.Service = std::string(platform::TrimSpace(config::LogName()));
  if (o.Service.empty()) o.Service = "quorvex";
  std::string file = config::LogFile();
  o.Out = fileConfigured(file) ? std::shared_ptr<Sink>(NewLogFile(LogFilePath(file, ErrorLog), config::LogSize()))
                               : Stderr();
  o.Channel = config::LogChannel();
  o.Workers = static_cast<unsigned>(std::min<std::uint64_t>(config::LogWorkers(), kMaxWorkers));
  return New(std::move(o));
}

std::shared_ptr<Log> Log::New(Options o) {
  auto log = std::make_shared<Log>(o.Level, std::move(o.Service), std::move(o.Out), std::make_shared<Queue>(o.Channel));
  // Without a worker the queue would fill and every caller would wait for good.
  log->start(std::clamp<unsigned>(o.Workers, 1, kMaxWorkers));
  return log;
}

Log::~Log() {
  // No caller to hand the error to: lines may be lost, which standard error tells.
  if (error err = Close()) (void)Stderr()->Write(fmt::format("unable to close log: {}\n", ErrorText(err)));
}

void Log::start(unsigned workers) {
  platform::WriterLock lock(mu_);
  for (unsigned i = 0; i < workers; i++) {
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    {
      platform::MutexLock running(running_mu_);
      ++running_;
    }
    auto t = platform::StartThread("a log worker", [this, ctx = ctx] {
      Worker(ctx);
      platform::MutexLock running(running_mu_);
      --running_;
      running_cv_.notify_all();
    });
    if (!t) {
      // Out of threads: the workers that did start serve the log.
      start_err_ = t.error();
      platform::MutexLock running(running_mu_);
      --running_;
      break;
    }
    threads_.push_back(std::move(*t));
    cancels_.push_back(std::move(cancel));
  }
}

error Log::StartError() const {
  platform::ReaderLock lock(mu_);
  return start_err_;
}

std::expected<bool, error> Log::Reopen() {
  std::shared_ptr<Sink> out;
  {
    platform::ReaderLock lock(mu_);
    out = out_;
  }
  // Closing is enough: a LogFile opens its path again at the next write.
  auto file = std::dynamic_pointer_cast<LogFile>(out);
  if (!file) return false;
  if (error err = file->Close()) return std::unexpected(err);
  return true;
}

bool Log::Enabled(logger::Level level) const {
  platform::ReaderLock lock(mu_);
  return ch_ && level <= lvl_;
}

void Log::Emit(const platform::Ctx& ctx, logger::Level level, const error& err, Fields* data, std::string message,
               bool publish) {
  logger::Level lvl;
  LogType typ;
  std::string svc;
  std::shared_ptr<Queue> ch;
  {
    platform::ReaderLock lock(mu_);
    lvl = lvl_;
    typ = typ_;
    svc = svc_;
    ch = ch_;
  }
  if (level > lvl || !ch) return;
  if (const auto* s = contextText(ctx, request::ContextKey::Service)) svc = *s;
  Fields local;
  if (const auto* trace = contextText(ctx, request::ContextKey::TraceID)) {
    // The caller's map gets the trace ID too; anything but a map is left alone.
    if (!data || !(data->is_object() || data->is_null())) data = &local;
    (*data)["trace_id"] = *trace;
  }
  // Closed queue: the logger is closed and the entry is dropped.
  ch->Push(NewEntry(level, typ, std::move(svc), std::move(message), err, data, publish));
}

error Log::Close() {
  std::vector<platform::CancelFunc> cancels;
  std::vector<std::thread> threads;
  std::shared_ptr<Queue> ch;
  {
    platform::WriterLock lock(mu_);
    cancels.swap(cancels_);
    threads.swap(threads_);
    ch = ch_;
  }
  // No new entries from here on. The workers end by themselves once the queue is
  // empty; give them a short moment for that so the last lines are not lost. The
  // lock is not held meanwhile: a worker may need it to fall back to stderr.
  if (ch) ch->Close();
  {
    platform::MutexLock lock(running_mu_);
    running_cv_.wait_for(lock.native(), kCloseGrace, [&]() REQUIRES(running_mu_) { return running_ == 0; });
  }
  for (auto& cancel : cancels) cancel();
  for (auto& t : threads) t.join();

  platform::WriterLock lock(mu_);
  if (!out_ || out_ == Stderr()) return nullptr;
  auto out = std::exchange(out_, Stderr());
  return out->Close();
}

std::uint64_t Log::Backlog() const {
  auto ch = Ch();
  return ch ? ch->Size() : 0;
}

std::shared_ptr<Log::Queue> Log::Ch() const {
  platform::ReaderLock lock(mu_);
  return ch_;
}

logger::Level Log::Level() const {
  platform::ReaderLock lock(mu_);
  return lvl_;
}

void Log::SetLevel(logger::Level level) {
  if (level > DEBUG) return;
  platform::WriterLock lock(mu_);
  lvl_ = level;
}

std::string Log::Service() const {
  platform::ReaderLock lock(mu_);
  return svc_;
}

void Log::SetService(std::string service) {
  platform::WriterLock lock(mu_);
  svc_ = std::move(service);
}

std::shared_ptr<Sink> Log::Out() const {
  platform::ReaderLock lock(mu_);
  return out_;
}

void Log::SetOut(std::shared_ptr<Sink> out) {
  platform::WriterLock lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<publisher::RuvoPublisher> Log::Ruvo() const {
  platform::ReaderLock lock(mu_);
  return ruvo_;
}

void Log::SetRuvo(std::shared_ptr<publisher::RuvoPublisher> ruvo) {
  platform::WriterLock lock(mu_);
  ruvo_ = std::move(ruvo);
}

LogType Log::Type() const {
  platform::ReaderLock lock(mu_);
  return typ_;
}

void Log::SetType(LogType type) {
  // Read the settings before taking our lock: the configuration has its own.
  std::string file = config::LogFile();
  std::int64_t size = config::LogSize();
  platform::WriterLock lock(mu_);
  typ_ = type;
  if (fileConfigured(file)) out_ = NewLogFile(LogFilePath(file, type), size);
}

void Log::Worker(const platform::Ctx& ctx) {
  auto ch = Ch();
  if (!ch) return;
  while (auto entry = ch->Pop(ctx)) handle(ctx, *entry);
}

void Log::handle(const platform::Ctx& ctx, const Entry& entry) {
  std::shared_ptr<Sink> out;
  std::shared_ptr<publisher::RuvoPublisher> ruvo;
  {
    platform::ReaderLock lock(mu_);
    out = out_;
    ruvo = ruvo_;
  }
  if (out) {
    std::string line = entry.String() + "\n";
    if (auto r = out->Write(line); r.err) {
      // The failed sink is left open: another worker may still be using it.
      out = Stderr();
      SetOut(out);
      writeNote(*out, entry, "unable to write to log, reverting to stderr", r.err, false);
      out->Write(line);
    }
  }
  if (!entry.Publish || !ruvo) return;

  std::string trace_id;
  if (auto it = entry.Data.find("trace_id"); it != entry.Data.end() && it->is_string()) {
    trace_id = it->get<std::string>();
  } else {
    trace_id = platform::NewUUID();
  }
  auto json = entry.JSON();
  if (!json) {
    if (out) writeNote(*out, entry, "unable to encode log entry", json.error(), true);
    return;
  }
  if (auto err = ruvo->Pub(ctx, kExchange, fmt::format("{}{}", kRoutePrefix, trace_id), *json); err && out) {
    writeNote(*out, entry, "unable to publish log entry to ruvo", err, true);
  }
}

std::shared_ptr<Log> NullLog() {
  // Never destroyed: components may log through it while the process exits.
  static const auto* log = new std::shared_ptr<Log>(std::make_shared<Log>(NONE, "", Discard(), nullptr));
  return *log;
}

}  // namespace quorvex::logger
