#include "logger/sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvex::logger {
namespace {

class stderrSink final : public Sink {
 public:
  WriteResult Write(std::string_view data) override {
    WriteResult r;
    while (r.n < data.size()) {
      ssize_t n = ::write(STDERR_FILENO, data.data() + r.n, data.size() - r.n);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.err = NewError(fmt::format("write /dev/stderr: {}", std::strerror(errno)));
        return r;
      }
      r.n += static_cast<std::size_t>(n);
    }
    return r;
  }
  // Standard error belongs to the process, not to a logger.
  [[nodiscard]] error Close() override { return nullptr; }
};

class discardCloser final : public Sink {
 public:
  WriteResult Write(std::string_view data) override { return {data.size(), nullptr}; }
  [[nodiscard]] error Close() override { return nullptr; }
};

}  // namespace

// Never destroyed, so loggers closing during process exit can still compare against them.
std::shared_ptr<Sink> Stderr() {
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<stderrSink>());
  return *sink;
}

std::shared_ptr<Sink> Discard() {
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<discardCloser>());
  return *sink;
}

}  // namespace quorvex::logger
