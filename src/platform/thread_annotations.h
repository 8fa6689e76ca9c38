// Annotations for clang's thread-safety analysis (-Wthread-safety): which lock guards a
// field, which locks a function needs held or free, what a lock type acquires and releases.
// The analysis runs in the clang build of scripts/test; under other compilers every macro
// expands to nothing, so the annotations cost nothing and change no behaviour.
//
//   GUARDED_BY(mu)          the field is read and written only with mu held
//   PT_GUARDED_BY(mu)       what the pointer points to is used only with mu held
//   REQUIRES(mu...)         the caller holds mu exclusively
//   REQUIRES_SHARED(mu...)  the caller holds mu, shared is enough
//   EXCLUDES(mu...)         the caller does not hold mu (the function takes it)
//   ACQUIRE / ACQUIRE_SHARED / RELEASE / RELEASE_SHARED / RELEASE_GENERIC / TRY_ACQUIRE
//                           what a lock operation does, for lock types and guards
//   CAPABILITY(name)        the class is a lock; SCOPED_CAPABILITY: the class is a guard
//   ASSERT_CAPABILITY(mu)   the function checks that mu is held
//   RETURN_CAPABILITY(mu)   the function returns a reference to mu
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked (say why beside it)
#pragma once

#if defined(__clang__)
#define QUORVEX_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QUORVEX_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) QUORVEX_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY QUORVEX_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) QUORVEX_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) QUORVEX_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUORVEX_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVEX_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUORVEX_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEX_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORVEX_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVEX_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEX_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEX_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUORVEX_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVEX_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUORVEX_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVEX_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUORVEX_THREAD_ANNOTATION_(assert_capability(x))
#define RETURN_CAPABILITY(x) QUORVEX_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUORVEX_THREAD_ANNOTATION_(no_thread_safety_analysis)
