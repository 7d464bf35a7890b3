// Membership probabilities of a candidate split from the draws' node labels,
// shared by both losses. i observation, j draw.
#include <cstdint>

#include "tork.h"
#include "tree/split_rule.h"

extern "C" {

void computeNodeProb(double point, int var, NodeRec *node, double *resid, SplitRec *cand,
                     int mode, DatAndOpt *d) {
  // Only mode 1 exists; any other leaves the candidate's arrays as they are.
  if (mode == 1) nodeProbMC(point, var, node, resid, cand, d);
}

void nodeProbMC(double point, int var, NodeRec *node, double * /*resid*/, SplitRec *cand,
                DatAndOpt *d) {
  const int M = d->nMC;
  for (int i = 0; i < d->nObs; i++) {
    int nLeft = 0, nRight = 0;
    for (int j = 0; j < M; j++) {
      const std::int64_t k = static_cast<std::int64_t>(i) * M + j;
      if (d->mcNode[k] != node->id) continue;
      const double v = (var < d->nErrCov) ? d->mcX[k][var] : d->xCol[var][i];
      // A value equal to the point goes left; NaN fails the test and goes right.
      if (tork::goesLeft(point, v))
        nLeft++;
      else
        nRight++;
    }
    cand->leftProb[i] = static_cast<double>(nLeft) / static_cast<double>(M);
    cand->rightProb[i] = static_cast<double>(nRight) / static_cast<double>(M);
  }
}

}  // extern "C"
