/*
 * Derives a jittered sleep from the stored delay, then grows that delay.
 */
#include "ruvoproto/backoff.h"

namespace quorvex::ruvoproto {

using namespace std::chrono_literals;

std::chrono::nanoseconds Backoff::Next(bool worked) {
  if (worked) delay_ = 0ns;
  std::chrono::nanoseconds sleep{0};
  if (delay_ > 0ns) {
    auto k = static_cast<std::int64_t>((rand63_() >> 32) % 8192);
    sleep = delay_ + std::chrono::milliseconds(4096 - k);
    // A 17 ms delay with k = 8191 gives -4078 ms.
    if (sleep < 0ns) sleep = 0ns;
  } else {
    delay_ = 16ms;
  }
  // Runs after a reset too, so 16 ms is stored as 17 ms.
  if (delay_ < 1s) delay_ += delay_ / 16;
  return sleep;
}

}  // namespace quorvex::ruvoproto
