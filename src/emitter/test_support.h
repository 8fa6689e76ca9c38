// Helpers for this module's tests: a logger that keeps its entries, and a bounded
// wait for something the producer does on its own threads.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace quorvex::emitter::testing {

// Keeps every entry it is given.
class RecordingLog final : public logger::Logger {
 public:
  struct Line {
    logger::Level level;
    error err;
    std::string message;
  };

  bool Enabled(logger::Level) const override { return true; }
  void Emit(const platform::Ctx&, logger::Level level, const error& err, logger::Fields*, std::string message,
            bool) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, err, std::move(message)});
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The messages that contain text.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) {
      if (l.message.find(text) != std::string::npos) out.push_back(l.message);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// True once pred holds; false if it still does not after the limit, which is
// generous: it only keeps a broken test from hanging.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorvex::emitter::testing
