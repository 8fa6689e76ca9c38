#include "tracer/ids.h"

#include <chrono>
#include <mutex>
#include <random>

#include "platform/mutex.h"

namespace quorvex::tracer {
namespace {

struct seededIDGen {
  platform::Mutex mu;  // seededIDLock
  std::mt19937_64 gen GUARDED_BY(mu){static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};

  std::int64_t draw() {
    platform::MutexLock lock(mu);
    return static_cast<std::int64_t>(gen() >> 1);
  }
};

// Made at the first span rather than at process start: the same thing to
// every caller, and no static-initialisation order to worry about.
seededIDGen& generator() {
  static seededIDGen g;
  return g;
}

}  // namespace

std::int64_t randomID() { return generator().draw(); }

}  // namespace quorvex::tracer
