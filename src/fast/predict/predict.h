// The fast ensemble sums over the compact layout, shared by the prediction
// and Monte Carlo entries. i is a row, t a 0-based table tree.
#ifndef TORK_FAST_PREDICT_H
#define TORK_FAST_PREDICT_H

#include <cstdint>

#include "fast/predict/compact.h"
#include "fast/predict/predict_blocks.h"
#include "util/checks.h"

namespace tork {
namespace fast {

// out[i] = the sum of trees fromTree..toTree (1-based, inclusive, within f)
// for the row at x + i*obsStride, from 0.0 in tree order, as the plain range
// sum. Returns false when interrupted.
bool sumCompactRange(const CompactForest &f, const double *x, std::int64_t nObs,
                     std::int64_t obsStride, std::int64_t fromTree, std::int64_t toTree,
                     int threads, double *out);

// The missing-value sides the walks of the rows x (count values) need:
// missingLeft (rowStride flags) when some value is NaN, else null, since
// then no walk reads them. A flag other than 0 or 1 fails the check.
const int *missingSides(ArgCheck &chk, const int *missingLeft, int rowStride, const double *x,
                        std::int64_t count);

// True when some split of the table sends NaN left.
bool anyMissingLeft(const int *missingLeft, int rowStride);

// The trees [lo, hi] (1-based) that cover every non-empty segment of trees
// fromTree..segEnd[0], segEnd[0]+1..segEnd[1], ...; returns their total
// length, and leaves hi < lo when every segment is empty.
inline std::int64_t segmentCover(std::int64_t fromTree, const int *segEnd, std::int64_t nSeg,
                                 std::int64_t &lo, std::int64_t &hi) {
  std::int64_t work = 0;
  lo = 1;
  hi = 0;
  for (std::int64_t s = 0; s < nSeg; s++) {
    const std::int64_t from = s == 0 ? fromTree : std::int64_t{segEnd[s - 1]} + 1;
    const std::int64_t to = segEnd[s];
    if (from > to) continue;
    if (hi < lo) {
      lo = from;
      hi = to;
    }
    lo = from < lo ? from : lo;
    hi = to > hi ? to : hi;
    work += to - from + 1;
  }
  return work;
}

}  // namespace fast
}  // namespace tork

#endif
