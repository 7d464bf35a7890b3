// The row-block walk of the fast prediction: fixed-length, branch-free
// descents of a block of rows through one tree.
#ifndef TORK_FAST_PREDICT_BLOCKS_H
#define TORK_FAST_PREDICT_BLOCKS_H

#include <algorithm>
#include <cstdint>

#include "fast/predict/compact.h"
#include "fast/tree/split_rule.h"
#include "tree/split_rule.h"
#include "util/host.h"
#include "util/threads.h"

namespace tork {
namespace fast {

// Rows walked together, so that their walks overlap in time.
constexpr int kRowBlock = 32;

// Row·tree walks between two interrupt checks: well under a second.
constexpr std::int64_t kChunkWork = std::int64_t{1} << 24;

inline void rowPointers(const double *x, std::int64_t first, int nr, std::int64_t stride,
                        const double **xr) {
  for (int r = 0; r < nr; r++) xr[r] = x + (first + r) * stride;
}

// The leaf of tree t reached by each of the nr rows x[0..nr-1]. Leaves loop
// on themselves, so every row takes the tree's depth in steps.
inline void leafIndices(const CompactForest &f, std::int64_t t, const double *const *x, int nr,
                        int *idx) {
  const CompactNode *tree = f.tree(t);
  const int depth = f.depth[t - f.firstTree];
  for (int r = 0; r < nr; r++) idx[r] = 0;
  if (f.missingLeft.empty()) {
    for (int s = 0; s < depth; s++)
      for (int r = 0; r < nr; r++) {
        const CompactNode &nd = tree[idx[r]];
        idx[r] = nd.child + !goesLeft(nd.point, x[r][nd.var]);
      }
    return;
  }
  const unsigned char *missingLeft = f.missingLeft.data() + f.offset[t - f.firstTree];
  for (int s = 0; s < depth; s++)
    for (int r = 0; r < nr; r++) {
      const CompactNode &nd = tree[idx[r]];
      idx[r] = nd.child + !goesLeftOrMissing(nd.point, x[r][nd.var], missingLeft[idx[r]]);
    }
}

inline double leafValue(const CompactForest &f, std::int64_t t, int idx) {
  return f.value[f.offset[t - f.firstTree] + idx];
}

// Calls fn(first, last) for blocks of at most kRowBlock rows of 0..nRows-1,
// the blocks spread over threads, in chunks of about kChunkWork (workPerRow
// per row) with an interrupt check between chunks. Returns false when
// interrupted. fn must not throw or call the host.
template <class Fn>
bool forRowBlocks(std::int64_t nRows, std::int64_t workPerRow, int threads, Fn fn) {
  const std::int64_t B = kRowBlock;
  std::int64_t chunk = kChunkWork / std::max<std::int64_t>(1, workPerRow);
  chunk = std::max(chunk, B * threads);
  chunk = (chunk + B - 1) / B * B;
  for (std::int64_t c0 = 0; c0 < nRows; c0 += chunk) {
    if (c0 > 0 && host::interruptPending()) return false;
    const std::int64_t c1 = std::min(nRows, c0 + chunk);
    const std::int64_t blocks = (c1 - c0 + B - 1) / B;
    const int team = threadsFor((c1 - c0) * workPerRow, threads);
    TORK_OMP(parallel for num_threads(team) schedule(static) if(team > 1))
    for (std::int64_t b = 0; b < blocks; b++) fn(c0 + b * B, std::min(c1, c0 + (b + 1) * B));
  }
  return true;
}

}  // namespace fast
}  // namespace tork

#endif
