// Sink: the byte output a logger writes its finished lines to. Standard error is
// one, a rotating LogFile is another; tests substitute their own.
//
// Thread-safety: implementations must accept Write and Close from several threads
// at once (the logger's workers share one sink).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace quorvex::logger {

struct WriteResult {
  std::size_t n = 0;  // bytes written, also on failure
  error err;          // nullptr when everything was written
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual WriteResult Write(std::string_view data) = 0;
  [[nodiscard]] virtual error Close() = 0;
};

// The process's standard error (file descriptor 2). One shared instance, so callers
// can recognise it by identity; its Close does nothing.
std::shared_ptr<Sink> Stderr();

// Accepts and drops every byte; its Close does nothing.
std::shared_ptr<Sink> Discard();

}  // namespace quorvex::logger
