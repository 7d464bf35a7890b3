// The range sum behind predictEnsembleR2, for the Monte Carlo entries that
// predict their drawn rows with it. Tree numbers are 64-bit so that the
// range after an endpoint at INT_MAX is empty instead of overflowing.
#ifndef TORK_ENSEMBLE_SUM_H
#define TORK_ENSEMBLE_SUM_H

#include <cstdint>

namespace tork {

class InterruptPoll;

// Interrupt-poll work of one tree walk.
constexpr std::int64_t kWalkWork = 16;

// out[i] = sum of trees fromTree..toTree (1-based, inclusive) for the vector
// at x + i*obsStride, each sum starting at 0.0 and adding trees in order.
// With a poll, the walks are counted and an interrupt throws Interrupted.
void sumTreeRange(const double *x, std::int64_t nObs, std::int64_t obsStride,
                  std::int64_t fromTree, std::int64_t toTree, const int *nodeInt,
                  const double *nodeReal, const int *treeStart, const int *treeEnd,
                  int rowStride, double *out, InterruptPoll *poll = nullptr);

}  // namespace tork

#endif
