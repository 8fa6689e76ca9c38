#include "platform/thread.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace quorvex::platform {
namespace {

std::mutex g_fail_mu;
std::string g_fail_prefix;
int g_fail_count = 0;

// Whether the test seam refuses this start.
bool refusedForTesting(std::string_view what) {
  std::lock_guard lock(g_fail_mu);
  if (g_fail_count == 0 || !what.starts_with(g_fail_prefix)) return false;
  if (g_fail_count > 0) g_fail_count--;
  return true;
}

// Its own type, so that a caller far up the chain can tell it apart.
class ThreadStartFailure final : public ErrorValue {
 public:
  explicit ThreadStartFailure(std::string text) : text_(std::move(text)) {}
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

error startFailed(std::string_view what, const std::string& reason) {
  return std::make_shared<const ThreadStartFailure>("unable to start a thread for " + std::string(what) + ": " + reason);
}

}  // namespace

std::expected<std::thread, error> StartThread(std::string_view what, std::function<void()> body) {
  if (refusedForTesting(what)) {
    return std::unexpected(startFailed(what, std::strerror(EAGAIN)));
  }
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // e.what() carries the library's prefix; the code's own text is the reason.
    return std::unexpected(startFailed(what, e.code().message()));
  }
}

bool IsThreadStartFailure(const error& err) { return As<ThreadStartFailure>(err) != nullptr; }

void FailThreadStartsForTesting(std::string prefix, int count) {
  std::lock_guard lock(g_fail_mu);
  g_fail_prefix = std::move(prefix);
  g_fail_count = count;
}

}  // namespace quorvex::platform
