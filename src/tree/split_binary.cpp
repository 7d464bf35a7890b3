// Split evaluation for the binary response on the probability scale
// (method 2): memberships divided by c(i), child sizes unweighted.
// i observation.
#include "tork.h"
#include "tree/split_common.h"

using tork::Loss;

extern "C" {

void splitPoint_binary(double point, int var, NodeRec *node, double *resid, SplitRec *cand,
                       int mode, DatAndOpt *d) {
  computeNodeProb(point, var, node, resid, cand, mode, d);
  computeTheta_binary(point, var, node, resid, cand, d);
  computeChangeRSS_binary(node, resid, cand, d);
  tork::childSizes(cand, d, Loss::Binary);
}

void computeTheta_binary(double /*point*/, int /*var*/, NodeRec *node, double *resid,
                         SplitRec *cand, DatAndOpt *d) {
  tork::childValues(tork::splitSums(cand, resid, d, Loss::Binary), d->lambda, node->value,
                    cand);
}

double computeChangeRSS_binary(NodeRec *node, double * /*resid*/, SplitRec *cand,
                               DatAndOpt *d) {
  return tork::splitGain(node, cand, d, Loss::Binary);
}

}  // extern "C"
