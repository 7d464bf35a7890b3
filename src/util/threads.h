// OpenMP without the pragmas leaking into builds that have none: there every
// region runs on the calling thread. A region's thread count always comes
// from the call, through usableThreads, never from a global setting.
#ifndef TORK_UTIL_THREADS_H
#define TORK_UTIL_THREADS_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#define TORK_PRAGMA(x) _Pragma(#x)
#define TORK_OMP(directive) TORK_PRAGMA(omp directive)
#else
#define TORK_OMP(directive)
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define TORK_HAVE_ATFORK 1
#endif

namespace tork {

namespace threads_detail {
// Set in the child of a fork(): the OpenMP runtime's pool of the parent did
// not come along, and a region of more than one thread would wait for it
// forever.
inline std::atomic<bool> forked{false};

inline bool watchForks() {
#ifdef TORK_HAVE_ATFORK
  pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });
#endif
  return true;
}
// Installed when the library is loaded, before any region has run.
inline const bool watchingForks = watchForks();
}  // namespace threads_detail

// True in a process forked from one that loaded the library.
inline bool forkedChild() { return threads_detail::forked.load(std::memory_order_relaxed); }

// The number of threads a region may use, for a call that asks for
// `requested`: at least one, at most the processors, and one where the
// build has no OpenMP or in a forked child.
inline int usableThreads(int requested) {
#ifdef _OPENMP
  if (requested <= 1 || forkedChild()) return 1;
  const int procs = omp_get_num_procs();
  return requested < procs ? requested : (procs > 1 ? procs : 1);
#else
  (void)requested;
  return 1;
#endif
}

// Whether a loop is worth threads. Below kParallelWork member or observation
// visits a parallel region costs more than it saves, the more so on a busy
// machine; a thread is worth waking for kThreadWork walks (some tens of
// microseconds).
constexpr std::int64_t kParallelWork = std::int64_t{1} << 16;
constexpr std::int64_t kThreadWork = std::int64_t{1} << 13;

// Threads for `units` of work of about a walk each, of a call that asks
// for `requested`.
inline int threadsFor(std::int64_t units, int requested) {
  const std::int64_t useful = units / kThreadWork;
  const std::int64_t cap = usableThreads(requested);
  return static_cast<int>(std::max<std::int64_t>(1, std::min(cap, useful)));
}

// The threads of the region the caller is in (1 outside one).
inline int regionThreads() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

// The calling thread's index inside a region (0 outside one).
inline int threadIndex() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

}  // namespace tork

#endif
