#include "server/runtime_stats.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <string>

#if defined(QUORVEX_HAVE_GPERFTOOLS)
#include <gperftools/malloc_extension.h>
#include <gperftools/malloc_hook.h>
#define QUORVEX_HEAP_TCMALLOC 1
#elif defined(__SANITIZE_ADDRESS__)
#define QUORVEX_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEX_HEAP_ASAN 1
#endif
#endif

#if defined(QUORVEX_HEAP_ASAN)
// The sanitizer runtime's allocator interface (g++ ships no header for it).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_heap_size();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace quorvex::server {
namespace {

#if defined(QUORVEX_HEAP_TCMALLOC) || defined(QUORVEX_HEAP_ASAN)
// Each thread adds its allocations up privately and hands them over in 64 KiB
// steps, so the hook costs one thread-local addition per allocation rather than a
// contended atomic. The total lags by less than 64 KiB per thread.
constexpr std::size_t kFlushBytes = 64 * 1024;
std::atomic<std::uint64_t> totalAllocated{0};
__attribute__((tls_model("initial-exec"))) thread_local std::size_t pendingAllocated = 0;

void countAllocation(std::size_t size) {
  pendingAllocated += size;
  if (pendingAllocated >= kFlushBytes) {
    totalAllocated.fetch_add(pendingAllocated, std::memory_order_relaxed);
    pendingAllocated = 0;
  }
}
#endif

#if defined(QUORVEX_HEAP_TCMALLOC)
void onNew(const void*, std::size_t size) { countAllocation(size); }
// Installed while the program starts, so the total covers (nearly) the whole run.
const bool hookInstalled = MallocHook::AddNewHook(&onNew);
#elif defined(QUORVEX_HEAP_ASAN)
void onMalloc(const volatile void*, std::size_t size) { countAllocation(size); }
void onFree(const volatile void*) {}
const bool hookInstalled = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
#endif

std::uint64_t threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Threads:")) continue;
    std::string_view v(line);
    v.remove_prefix(8);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::uint64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return std::max<std::uint64_t>(n, 1);
  }
  return 1;
}

}  // namespace

RuntimeFigures ReadRuntimeFigures() {
  RuntimeFigures f;
#if defined(QUORVEX_HEAP_TCMALLOC)
  std::size_t inUse = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &inUse);
  f.Alloc = inUse;
  f.TotalAlloc = hookInstalled ? totalAllocated.load(std::memory_order_relaxed) : inUse;
#elif defined(QUORVEX_HEAP_ASAN)
  f.Alloc = __sanitizer_get_current_allocated_bytes();
  f.TotalAlloc = hookInstalled ? totalAllocated.load(std::memory_order_relaxed) : __sanitizer_get_heap_size();
#else
  struct mallinfo2 mi = mallinfo2();
  f.Alloc = mi.uordblks + mi.hblkhd;
  f.TotalAlloc = mi.arena + mi.hblkhd;
#endif
  f.TotalAlloc = std::max(f.TotalAlloc, f.Alloc);
  f.Tasks = threads();
  return f;
}

}  // namespace quorvex::server
