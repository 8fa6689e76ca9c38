// Starting the threads a component owns, without exceptions.
//
// std::thread throws std::system_error when the system has no thread to give:
// a task limit (RLIMIT_NPROC, a container's pids limit) or no memory for a
// stack. Uncaught, that ends the process with SIGABRT and nothing in the log.
// StartThread returns an error value instead, so the caller decides: refuse the
// work at hand, try again after its back-off, or give up at start-up with a
// non-zero exit status.
//
// The thread returned belongs to the caller, which joins it as any std::thread.
// Thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"

namespace quorvex::platform {

// Runs body on a new thread. what names the thread's job for the error text:
// "unable to start a thread for <what>: <reason>".
[[nodiscard]] std::expected<std::thread, error> StartThread(std::string_view what, std::function<void()> body);

// Whether err, or an error it wraps, is a StartThread failure: at start-up a
// component that could not get its threads makes the service fail to start.
bool IsThreadStartFailure(const error& err);

// Test seam: while set, every start whose what begins with prefix fails as if the
// system had no thread to give, until count such starts have failed (count < 0:
// without end). An empty prefix matches every start. Clear with count 0.
void FailThreadStartsForTesting(std::string prefix, int count);

}  // namespace quorvex::platform
