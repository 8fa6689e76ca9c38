/*
 * Appends log data to one file, moves the file aside when it grows too large or an hour has
 * passed, and removes old backups to bound the disk space used. Write drives it all: it opens the
 * file on demand, rotates if needed, then writes. Rotation runs in a fixed order: close, rename
 * the live file to a backup, trim the backups, create a new file. The private methods share the
 * descriptor, the length and the next rotation time, and run with the mutex already held by Write,
 * Close or the destructor.
 */
#include "logger/log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <source_location>
#include <system_error>
#include <vector>

#include "errors/errors.h"

namespace quorvex::logger {
namespace {

using std::chrono::system_clock;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kDefaultMiB = 100;
constexpr std::int64_t kHour = 3600;

// floor keeps times before 1970 in the second they belong to instead of moving them toward zero.
std::int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::int64_t unixNanos(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The operating system's view of a failed call, as in "rename /a /b: No such file or directory".
[[nodiscard]] error sysError(std::string_view what, int code) {
  return NewError(fmt::format("{}: {}", what, std::error_code(code, std::generic_category()).message()));
}

// The default argument is evaluated at the call, so loc names the method that calls wrap and not
// wrap itself.
[[nodiscard]] error wrap(const error& cause, std::string msg,
                         std::source_location loc = std::source_location::current()) {
  return errors::Wrap(cause, errors::ErrLog, std::move(msg), loc);
}

// The path as a glob pattern that matches only itself: the live file's name must not
// act as a pattern, or a name such as "app[1].log" would match (and trim) other files.
std::string globEscape(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

LogFile::LogFile(std::string path, std::int64_t size_bytes, Clock clock)
    : name_(std::move(path)), size_(size_bytes), clock_(clock ? std::move(clock) : Clock(&system_clock::now)) {
  // The first hourly rotation comes at the next full hour.
  std::int64_t now = unixSeconds(clock_());
  // At 1,700,002,799 the remainder is 3599, which gives 1,700,002,800. Exactly on a full hour the
  // remainder is 0, and the rotation comes a whole hour later. clock_ is used above because the
  // parameter may have been moved from.
  next_ = now - now % kHour + kHour;
}

LogFile::~LogFile() {
  platform::MutexLock lock(mu_);
  // No caller to hand the error to: lines may be lost, which standard error tells.
  if (error err = closeFile()) (void)Stderr()->Write(fmt::format("{}\n", ErrorText(err)));
}

WriteResult LogFile::Write(std::string_view data) {
  platform::MutexLock lock(mu_);
  const auto len = static_cast<std::int64_t>(data.size());
  // Refused before anything is opened or rotated. Past this point data fits into an empty file,
  // and size_ - len below cannot be negative.
  if (len > size_) {
    return {0, errors::New(errors::ErrInvalidValue, "unable to write, value exceeds maximum log file size")};
  }
  if (fd_ < 0) {
    if (auto err = open(data.size())) return {0, wrap(err, "unable to open log file")};
  }
  if (length_ > size_ - len) {  // length_ + len > size_, without overflow
    if (auto err = rotate()) return {0, wrap(err, "unable to rotate log file")};
  }
  std::int64_t now = unixSeconds(clock_());
  // Checked on writes alone, so a file that gets no writes is not rotated however many hours pass.
  if (now >= next_) {
    if (auto err = rotate()) return {0, wrap(err, "unable to rotate log file")};
    // From here on the schedule follows the writes, not the clock's full hours.
    next_ = now + kHour;
  }
  std::size_t n = 0;
  // write may take part of the data, so the loop goes on from n. An interrupted call is repeated
  // and not reported.
  while (n < data.size()) {
    ssize_t w = ::write(fd_, data.data() + n, data.size() - n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {n, wrap(sysError(fmt::format("write {}", name_), errno), "unable to write to log file")};
    }
    n += static_cast<std::size_t>(w);
  }
  length_ += static_cast<std::int64_t>(n);
  return {n, nullptr};
}

error LogFile::Close() {
  platform::MutexLock lock(mu_);
  return closeFile();
}

// Called while no file is open. pending is the size of the write to come, so that a file left from
// an earlier run can be rotated before it is used.
error LogFile::open(std::size_t pending) {
  struct stat st {};
  if (::stat(name_.c_str(), &st) != 0) {
    if (errno == ENOENT) return makeNewFile();
    return wrap(sysError(fmt::format("stat {}", name_), errno), "unable to retrieve log file information");
  }
  // Stricter than the test in Write: with a limit of 1,048,576, an existing file of 1,048,571
  // bytes and 5 pending bytes rotate here, although they would fill the file exactly.
  if (st.st_size >= size_ - static_cast<std::int64_t>(pending)) return rotate();  // reaches the limit
  int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // The file exists but cannot be opened for appending; makeNewFile renames it to a backup and
  // starts a new one.
  if (fd < 0) return makeNewFile();
  fd_ = fd;
  length_ = st.st_size;
  return nullptr;
}

// If closing or flushing fails, nothing is renamed. fd_ is already -1 by then, so the next write
// goes through open again.
error LogFile::rotate() {
  if (auto err = closeFile()) return err;
  return makeNewFile();
}

error LogFile::closeFile() {
  if (fd_ < 0) return nullptr;
  int fd = fd_;
  fd_ = -1;  // closed whatever happens below
  error flush_err;
  if (::fsync(fd) != 0) flush_err = sysError(fmt::format("sync {}", name_), errno);
  // The descriptor is closed even when the flush failed, and a close error takes precedence over
  // the flush error.
  if (::close(fd) != 0) return wrap(sysError(fmt::format("close {}", name_), errno), "unable to close log file");
  if (flush_err) return wrap(flush_err, "unable to flush log file");
  return nullptr;
}

// Makes the directory each time, so one removed while the program runs comes back at the next
// rotation. Expects that no file is open, since it overwrites fd_.
error LogFile::makeNewFile() {
  auto dir = std::filesystem::path(name_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // 0777 less the umask
    if (ec) {
      return wrap(NewError(fmt::format("mkdir {}: {}", dir.string(), ec.message())), "unable to create log directory");
    }
  }
  struct stat st {};
  // A file still at the live path must be moved away first: the open below does not truncate, and
  // length_ is set to 0.
  if (::stat(name_.c_str(), &st) == 0) {
    if (auto err = cycleToBackup()) return WrapError(fmt::format("can't rename log file: {}", ErrorText(err)), err);
  }
  int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return wrap(sysError(fmt::format("open {}", name_), errno), "unable to create new log file");
  fd_ = fd;
  length_ = 0;
  return nullptr;
}

// The newest backup gets the plain seconds name. If that name is taken, the file holding it moves
// to the nanoseconds name first, because rename would silently replace it.
error LogFile::cycleToBackup() {
  auto now = clock_();
  std::string backup = fmt::format("{}.{}", name_, unixSeconds(now));
  struct stat st {};
  if (::stat(backup.c_str(), &st) == 0) {
    // A rotation earlier in the same second: keep its file under a finer name.
    std::string older = fmt::format("{}.{}", name_, unixNanos(now));
    if (::rename(backup.c_str(), older.c_str()) != 0) {
      return wrap(sysError(fmt::format("rename {} {}", backup, older), errno),
                  "unable to rename existing backup log file");
    }
  } else if (errno != ENOENT) {
    return wrap(sysError(fmt::format("stat {}", backup), errno), "unable to stat existing backup log file");
  }
  if (::rename(name_.c_str(), backup.c_str()) != 0) {
    return wrap(sysError(fmt::format("rename {} {}", name_, backup), errno), "unable to backup log file");
  }
  // An error from here arrives after the rename, with no file open; the next write finds no live
  // file and creates one.
  return trimBackups();
}

// Adds up the sizes of the files whose paths start with the live path and removes the oldest until
// the sum is within size_. The list is read afresh in each round.
error LogFile::trimBackups() {
  const std::string pattern = globEscape(name_) + "*";
  // Each round removes one file, so the loop ends.
  for (;;) {
    std::vector<std::string> paths;
    glob_t g{};
    int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    // The paths are copied because globfree releases the memory behind gl_pathv.
    if (rc == 0) paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    ::globfree(&g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      return wrap(NewError(fmt::format("glob {}: error {}", pattern, rc)), "unable to list backup log file");
    }
    std::sort(paths.begin(), paths.end());  // byte order, whatever the locale

    // Starting from the clock's time means that a file modified later than that is counted but not
    // chosen. If no file qualifies, oldest stays empty and the loop ends even above the limit.
    auto oldest_time = clock_();
    std::string oldest;
    std::int64_t total = 0;
    for (const auto& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {
        return wrap(sysError(fmt::format("stat {}", p), errno), "unable to get info about backup log file");
      }
      // Directories that match the pattern are neither counted nor removed.
      if (S_ISDIR(st.st_mode)) continue;
      total += st.st_size;
      auto mtime = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime <= oldest_time && p != name_) {
        oldest = p;
        oldest_time = mtime;
      }
    }
    if (total <= size_ || oldest.empty()) return nullptr;
    if (::unlink(oldest.c_str()) != 0) {
      return wrap(sysError(fmt::format("remove {}", oldest), errno), "unable to remove backup log file");
    }
  }
}

std::shared_ptr<LogFile> NewLogFile(std::string path, std::int64_t size_mib, LogFile::Clock clock) {
  if (size_mib <= 0) size_mib = kDefaultMiB;
  // Dividing first finds out whether the product would overflow; such a size is capped at the
  // largest 64-bit value.
  std::int64_t bytes = size_mib > std::numeric_limits<std::int64_t>::max() / kMiB
                           ? std::numeric_limits<std::int64_t>::max()
                           : size_mib * kMiB;
  return std::make_shared<LogFile>(std::move(path), bytes, std::move(clock));
}

}  // namespace quorvex::logger
