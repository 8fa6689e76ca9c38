// Backoff: the pace of the engine's reconnection attempts. After each command
// cycle, and after each data connection that ended while its login held, the
// data worker asks it how long to sleep; the delay grows by one sixteenth per
// attempt that did not work from 16 ms to just above one second, and every
// sleep is jittered by -4.095 s to +4.096 s so that many clients that lost the
// same broker do not come back in step. A connection that worked starts it over.
//
// Not thread-safe: owned by the data worker. The random source is a seam for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvex::ruvoproto {

class Backoff {
 public:
  // rand63 returns the next non-negative 63-bit pseudo-random value.
  explicit Backoff(std::function<std::uint64_t()> rand63) : rand63_(std::move(rand63)) {}

  // worked: whether a connection worked (stayed up) since the last call.
  // Returns the sleep (zero: none).
  std::chrono::nanoseconds Next(bool worked);
  std::chrono::nanoseconds Delay() const { return delay_; }

 private:
  std::function<std::uint64_t()> rand63_;
  std::chrono::nanoseconds delay_{0};
};

}  // namespace quorvex::ruvoproto
