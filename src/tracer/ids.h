// Span and trace identifiers: non-negative 63-bit numbers from one process-wide,
// non-cryptographic generator seeded with the time in nanoseconds. Every draw
// holds the generator's mutex for just that draw. Thread-safe.
#pragma once

#include <cstdint>

namespace quorvex::tracer {

// A fresh identifier in [0, 2^63). A new trace takes one draw for both its
// trace id and its first span's id.
std::int64_t randomID();

}  // namespace quorvex::tracer
