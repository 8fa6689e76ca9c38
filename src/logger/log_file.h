// LogFile: a Sink that appends to one file and rotates it when a write would take
// it past its size limit and once an hour. A rotated file becomes a backup beside
// the live one, named "<path>.<unix seconds>" (an older backup of the same name is
// first moved to "<path>.<unix nanoseconds>"), and the oldest backups are removed
// while all files starting with the live path together exceed the size limit.
//
// Nothing is opened until the first write; a write after Close opens the file again.
// Errors are errors::Error values with code ErrLog wrapping the cause, except the
// oversized write (ErrInvalidValue).
//
// Thread-safety: one mutex makes each Write and Close a single step, so concurrent
// writers never interleave and rotation happens inside the write that caused it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "logger/sink.h"
#include "platform/mutex.h"

namespace quorvex::logger {

class LogFile final : public Sink {
 public:
  // The wall clock; a seam so tests can drive hourly rotation and backup names.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LogFile(std::string path, std::int64_t size_bytes, Clock clock);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Fails (and writes nothing) when data is longer than the size limit.
  WriteResult Write(std::string_view data) override;
  // Flushes to stable storage and closes the current file, if one is open.
  [[nodiscard]] error Close() override;

  // Path of the live log file.
  const std::string& Name() const { return name_; }
  // Size limit in bytes.
  std::int64_t Size() const { return size_; }

 private:
  [[nodiscard]] error open(std::size_t pending) REQUIRES(mu_);
  [[nodiscard]] error rotate() REQUIRES(mu_);
  [[nodiscard]] error closeFile() REQUIRES(mu_);
  [[nodiscard]] error makeNewFile() REQUIRES(mu_);
  [[nodiscard]] error cycleToBackup();
  [[nodiscard]] error trimBackups();

  const std::string name_;
  const std::int64_t size_;
  const Clock clock_;

  platform::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;              // -1 while no file is open
  std::int64_t length_ GUARDED_BY(mu_) = 0;  // bytes in the current file
  std::int64_t next_ GUARDED_BY(mu_) = 0;    // Unix seconds of the next hourly rotation
};

// A LogFile on path with a limit of size_mib mebibytes; zero or less means 100 MiB.
// An empty clock means the system clock. Opens nothing.
std::shared_ptr<LogFile> NewLogFile(std::string path, std::int64_t size_mib, LogFile::Clock clock = {});

}  // namespace quorvex::logger
