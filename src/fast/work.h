// How many threads a piece of the fast engine's work is worth.
#ifndef TORK_FAST_WORK_H
#define TORK_FAST_WORK_H

#include <algorithm>
#include <cstdint>

#include "util/threads.h"

namespace tork {
namespace fast {

// Threads for `units` of work of about a walk each: a thread is worth
// waking for some tens of microseconds of work, and never more than a few
// per processor, whatever the caller asks for.
inline int threadsFor(std::int64_t units, int requested) {
  std::int64_t cap = usableThreads(requested);
#ifdef _OPENMP
  cap = std::min<std::int64_t>(cap, 4 * std::int64_t{omp_get_num_procs()});
#endif
  const std::int64_t useful = units / (std::int64_t{1} << 13);
  return static_cast<int>(std::max<std::int64_t>(1, std::min(cap, useful)));
}

}  // namespace fast
}  // namespace tork

#endif
