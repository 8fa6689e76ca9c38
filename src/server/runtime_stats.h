// Runtime figures of the process for the stats route: heap bytes in use, heap
// bytes allocated since start, and live threads.
//
// With tcmalloc linked (QUORVEX_HAVE_GPERFTOOLS) the bytes in use come from
// MallocExtension and the total from a new-allocation hook, installed at start,
// that adds up every allocation's size (each thread hands its sum over in 64 KiB
// steps, so the total lags by less than that per thread); under AddressSanitizer
// the same from its allocator interface and its malloc hook. With plain glibc malloc, which keeps no running total, the total
// is the heap the allocator has taken from the system (never below the bytes in
// use). Threads are the "Threads:" line of /proc/self/status.
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace quorvex::server {

struct RuntimeFigures {
  std::uint64_t Alloc = 0;       // bytes allocated and not freed
  std::uint64_t TotalAlloc = 0;  // bytes allocated since start (see above)
  std::uint64_t Tasks = 1;       // live threads, at least 1
};

RuntimeFigures ReadRuntimeFigures();

}  // namespace quorvex::server
