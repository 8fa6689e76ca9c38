// Logger: the logging interface every component holds (std::shared_ptr<Logger>),
// and Log, the asynchronous logger behind it.
//
// A call builds an Entry on the caller's thread and queues it; a pool of worker
// threads writes each entry's line to the output (standard error, a rotating
// LogFile or any Sink) and, when a broker publisher is attached and the entry may be
// published, publishes its JSON form to the exchange "logging" under the route
// "logs.quorvex.<trace id>". The level test comes before any rendering, so a call
// above the configured level costs nothing further. Logging never reports an error
// to its caller: failures of the output or the publisher become further ERROR lines
// on the output (never published, so a broken broker cannot cause a loop).
//
// Thread-safety: every operation may be called from any thread. One reader/writer
// lock guards the settings; getters take it shared, setters exclusively, and no
// caller holds it while waiting on the queue. A full queue makes callers wait.
// Ownership: a Log owns its worker threads and its output; Close stops the workers
// and closes the output (unless it is standard error).
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "logger/entry.h"
#include "logger/sink.h"
#include "platform/bounded_queue.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "publisher/publisher.h"

namespace quorvex::logger {

namespace detail {

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsErrorPtr : std::false_type {};
template <class T>
struct IsErrorPtr<std::shared_ptr<T>> : std::is_base_of<ErrorValue, std::remove_const_t<T>> {};

template <class T>
void appendValue(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (IsErrorPtr<T>::value) {
    out.append(v ? v->String() : std::string("<nil>"));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace detail

// The values one after the other in their default text form, with one blank
// between two neighbours when neither is text ("a", 1, 2, "b" gives "a1 2b").
// Error values show their text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) > 0) {
    bool first = true;
    bool prev_text = false;
    auto one = [&](const auto& v) {
      constexpr bool text = detail::kIsText<std::remove_cvref_t<decltype(v)>>;
      if (!first && !text && !prev_text) out.push_back(' ');
      detail::appendValue(out, v);
      first = false;
      prev_text = text;
    };
    try {
      (one(args), ...);
    } catch (const std::exception& e) {
      out.append(" LOG ERROR: ").append(e.what());
    }
  }
  return out;
}

class Logger {
 public:
  virtual ~Logger() = default;

  // True when an entry at level would be written.
  virtual bool Enabled(Level level) const = 0;
  // Takes one finished message. ctx may carry a service name (it replaces the
  // logger's for this entry) and a trace ID (stored in *data under "trace_id", in a
  // new map when data is null). publish=false keeps the entry off the broker.
  virtual void Emit(const platform::Ctx& ctx, Level level, const error& err, Fields* data, std::string message,
                    bool publish) = 0;

  // Logs the values rendered as by Sprint; published.
  template <class... Args>
  void Write(const platform::Ctx& ctx, Level level, const error& err, Fields* data, const Args&... values) {
    if (!Enabled(level)) return;
    Emit(ctx, level, err, data, Sprint(values...), true);
  }

  // Logs the formatted text ({fmt} syntax); published.
  template <class... Args>
  void Writef(const platform::Ctx& ctx, Level level, const error& err, Fields* data, fmt::format_string<Args...> format,
              Args&&... args) {
    if (!Enabled(level)) return;
    Emit(ctx, level, err, data, formatMessage(format, std::forward<Args>(args)...), true);
  }

  // Logs the formatted text; never published. For entries about the broker itself.
  template <class... Args>
  void WriteNoRuvof(const platform::Ctx& ctx, Level level, const error& err, Fields* data,
                    fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) return;
    Emit(ctx, level, err, data, formatMessage(format, std::forward<Args>(args)...), false);
  }

  // Short forms: background context, no error, no data.
  template <class... Args>
  void Debug(const Args&... values) {
    Write(platform::Background(), DEBUG, nullptr, nullptr, values...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Writef(platform::Background(), DEBUG, nullptr, nullptr, format, std::forward<Args>(args)...);
  }
  void Error(std::string text) { Write(platform::Background(), ERROR, nullptr, nullptr, text); }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Writef(platform::Background(), ERROR, nullptr, nullptr, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(const Args&... values) {
    Write(platform::Background(), INFO, nullptr, nullptr, values...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Writef(platform::Background(), INFO, nullptr, nullptr, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Print(const Args&... values) {
    Write(platform::Background(), INFO, nullptr, nullptr, values...);
  }
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Writef(platform::Background(), INFO, nullptr, nullptr, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(const Args&... values) {
    Write(platform::Background(), WARN, nullptr, nullptr, values...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Writef(platform::Background(), WARN, nullptr, nullptr, format, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  static std::string formatMessage(fmt::format_string<Args...> format, Args&&... args) {
    try {
      return fmt::format(format, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      return fmt::format("{} LOG ERROR: {}", fmt::string_view(format), e.what());
    }
  }
};

class Log final : public Logger {
 public:
  using Queue = platform::BoundedQueue<Entry>;

  // Explicit settings; New() reads them from the configuration.
  struct Options {
    logger::Level Level = INFO;
    std::string Service = "quorvex";
    std::shared_ptr<Sink> Out = Stderr();  // nullptr: entries are not written anywhere
    std::size_t Channel = 65535;           // queue capacity (0 counts as 1)
    unsigned Workers = 8;                  // worker threads (0 counts as 1)
  };

  // From the configuration: level "log/level", service "log/name" (trimmed; empty
  // means "quorvex"), output standard error when "log/file" is empty or "stderr",
  // else a LogFile on that path with "_error" before its last "." and the limit
  // "log/size"; queue "log/channel", workers "log/workers".
  static std::shared_ptr<Log> New();
  static std::shared_ptr<Log> New(Options options);
  ~Log() override;  // Close
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  bool Enabled(logger::Level level) const override;
  void Emit(const platform::Ctx& ctx, logger::Level level, const error& err, Fields* data, std::string message,
            bool publish) override;

  // Stops accepting entries, gives the workers a short bounded moment to write what
  // is queued, stops and joins them, then closes the output unless it is standard
  // error, and makes standard error the output. Returns the close error.
  [[nodiscard]] error Close();

  // Why a worker could not be started (no thread to be had), or nullptr. The
  // workers that did start serve the log; at least one always does unless this
  // is set.
  error StartError() const;
  // For log rotation (SIGHUP): a log file is closed, and the next line opens its
  // path again, making a new file when the old one was moved away. False (and
  // nothing done) when the output is not a log file.
  [[nodiscard]] std::expected<bool, error> Reopen();

  // Entries waiting in the queue.
  std::uint64_t Backlog() const;
  // The entry queue; nullptr for NullLog.
  std::shared_ptr<Queue> Ch() const;

  logger::Level Level() const;
  // Values above DEBUG are ignored.
  void SetLevel(logger::Level level);
  std::string Service() const;
  void SetService(std::string service);
  std::shared_ptr<Sink> Out() const;
  // Replaces the output without closing the old one.
  void SetOut(std::shared_ptr<Sink> out);
  std::shared_ptr<publisher::RuvoPublisher> Ruvo() const;
  void SetRuvo(std::shared_ptr<publisher::RuvoPublisher> ruvo);
  LogType Type() const;
  // Sets the type and, when "log/file" names a file, switches (without closing the
  // old output) to a new LogFile whose name carries the type: "_error", "_access".
  void SetType(LogType type);

  // The body of one worker: handles entries until ctx ends or the queue is closed
  // and empty.
  void Worker(const platform::Ctx& ctx);

  // Use New or NullLog.
  Log(logger::Level level, std::string service, std::shared_ptr<Sink> out, std::shared_ptr<Queue> ch);

 private:
  void start(unsigned workers);
  void handle(const platform::Ctx& ctx, const Entry& entry);

  mutable platform::SharedMutex mu_;
  std::shared_ptr<Sink> out_ GUARDED_BY(mu_);
  std::shared_ptr<publisher::RuvoPublisher> ruvo_ GUARDED_BY(mu_);
  std::shared_ptr<Queue> ch_ GUARDED_BY(mu_);
  std::string svc_ GUARDED_BY(mu_);
  std::vector<platform::CancelFunc> cancels_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  error start_err_ GUARDED_BY(mu_);
  LogType typ_ GUARDED_BY(mu_) = ErrorLog;
  logger::Level lvl_ GUARDED_BY(mu_) = INFO;

  // Lets Close wait a bounded time for the workers to drain the queue.
  platform::Mutex running_mu_;
  std::condition_variable running_cv_;
  unsigned running_ GUARDED_BY(running_mu_) = 0;
};

// A shared Log that drops everything: no queue, no workers, level NONE.
std::shared_ptr<Log> NullLog();

// path with "_" and name inserted before its last "." (which may lie in a directory
// name); a path without "." is returned unchanged. The name is "error" for ErrorLog,
// "access" for AccessLog and empty for any other type.
std::string LogFilePath(std::string_view path, LogType type);

}  // namespace quorvex::logger
