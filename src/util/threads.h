// OpenMP without the pragmas leaking into builds that have none: there every
// region runs on the calling thread. A region's thread count always comes
// from the call, never from a global setting.
#ifndef TORK_UTIL_THREADS_H
#define TORK_UTIL_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#define TORK_PRAGMA(x) _Pragma(#x)
#define TORK_OMP(directive) TORK_PRAGMA(omp directive)
#else
#define TORK_OMP(directive)
#endif

namespace tork {

// The number of threads a region may use: at least one, and one where the
// build has no OpenMP.
inline int usableThreads(int requested) {
#ifdef _OPENMP
  return requested < 1 ? 1 : requested;
#else
  (void)requested;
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
