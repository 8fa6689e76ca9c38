// An LD_PRELOAD library that counts heap allocations: every call of malloc,
// calloc, realloc, posix_memalign, aligned_alloc and of C++'s operator new
// (which the process's allocator may define apart from malloc). At exit it
// writes "allocations N" to the file named by ALLOC_COUNT_FILE (or to stderr).
// Built and used by bench/alloc_per_record.sh.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static atomic_ulong count;
// Set while operator new runs: an operator new that calls malloc is one allocation.
static __thread int in_new;

// dlsym itself may allocate before the real functions are known: those few
// requests are served from here and never freed.
static char early[8192];
static atomic_size_t early_used;

static void* early_alloc(size_t n) {
  n = (n + 15) & ~(size_t)15;
  size_t at = atomic_fetch_add(&early_used, n);
  return at + n <= sizeof early ? early + at : NULL;
}

static int is_early(void* p) { return (char*)p >= early && (char*)p < early + sizeof early; }

#define REAL(ret, name, ...)                          \
  static ret (*real_##name)(__VA_ARGS__);             \
  static int resolving_##name;                        \
  static int resolve_##name(void) {                   \
    if (!real_##name && !resolving_##name) {          \
      resolving_##name = 1;                           \
      real_##name = dlsym(RTLD_NEXT, #name);          \
      resolving_##name = 0;                           \
    }                                                 \
    return real_##name != NULL;                       \
  }

REAL(void*, malloc, size_t)
REAL(void*, calloc, size_t, size_t)
REAL(void*, realloc, void*, size_t)
REAL(void, free, void*)
REAL(int, posix_memalign, void**, size_t, size_t)
REAL(void*, aligned_alloc, size_t, size_t)
REAL(void*, _Znwm, size_t)
REAL(void*, _Znam, size_t)

void* malloc(size_t n) {
  if (!resolve_malloc()) return early_alloc(n);
  if (!in_new) atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_malloc(n);
}

void* calloc(size_t a, size_t b) {
  if (!resolve_calloc()) {
    void* p = early_alloc(a * b);
    if (p) memset(p, 0, a * b);
    return p;
  }
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_calloc(a, b);
}

void* realloc(void* p, size_t n) {
  if (!resolve_realloc()) return NULL;
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_realloc(p, n);
}

void free(void* p) {
  if (!p || is_early(p)) return;
  if (resolve_free()) real_free(p);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (!resolve_posix_memalign()) return 12;  // ENOMEM
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_posix_memalign(out, align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  if (!resolve_aligned_alloc()) return NULL;
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_aligned_alloc(align, n);
}

// operator new(size_t) and operator new[](size_t): one allocation each, even
// when they call malloc.
static void* counted_new(void* (*real)(size_t), size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  in_new = 1;
  void* p = real(n);
  in_new = 0;
  return p;
}

void* _Znwm(size_t n) { return resolve__Znwm() ? counted_new(real__Znwm, n) : malloc(n); }

void* _Znam(size_t n) { return resolve__Znam() ? counted_new(real__Znam, n) : malloc(n); }

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  FILE* f = path ? fopen(path, "w") : stderr;
  if (!f) return;
  fprintf(f, "allocations %lu\n", (unsigned long)atomic_load(&count));
  if (f != stderr) fclose(f);
}
