// The arguments of the sampling and Monte Carlo prediction entries, plain
// and fast, and the one set of checks they share.
#ifndef TORK_SAMPLING_SAMPLE_ARGS_H
#define TORK_SAMPLING_SAMPLE_ARGS_H

#include "util/checks.h"

namespace tork {

// The caller's flat error model and observed rows, read in place.
struct SampleArgs {
  const double *x;
  int n, M, p, q, K;
  const double *prob;
  const double *mean;
  const double *chol;
};

// nSeg is null for the stand-alone sampler, which draws with any M >= 0.
void checkSampleArgs(ArgCheck &chk, const SampleArgs &mx, const int *nSeg);

}  // namespace tork

#endif
