// The fast ensemble sums over the compact layout, shared by the prediction
// and Monte Carlo entries. i is a row, t a 0-based table tree.
#ifndef TORK_FAST_PREDICT_H
#define TORK_FAST_PREDICT_H

#include <cstdint>

#include "fast/predict/compact.h"
#include "fast/predict/predict_blocks.h"

namespace tork {
namespace fast {

// out[i] = the sum of trees fromTree..toTree (1-based, inclusive, within f)
// for the row at x + i*obsStride, from 0.0 in tree order, as the plain range
// sum. Returns false when interrupted.
bool sumCompactRange(const CompactForest &f, const double *x, std::int64_t nObs,
                     std::int64_t obsStride, std::int64_t fromTree, std::int64_t toTree,
                     int threads, double *out);

}  // namespace fast
}  // namespace tork

#endif
