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

// The flat tree table and the endpoints of a Monte Carlo prediction.
struct SampleEnsemble {
  int method;
  int fromTree;
  const int *segEnd;
  int nSeg;
  const int *nodeInt;
  const double *nodeReal;
  const int *treeStart;
  const int *treeEnd;
  int rowStride;
};

// nSeg is null for the stand-alone sampler, which draws with any M >= 0.
void checkSampleArgs(ArgCheck &chk, const SampleArgs &mx, const int *nSeg);

}  // namespace tork

#endif
