// Split evaluation under squared error (method 1): memberships
// used as they are, child sizes weighted. i observation.
#include "tork.h"
#include "tree/split_common.h"

using tork::Loss;

extern "C" {

void splitPointLS(double point, int var, NodeRec *node, double *resid, SplitRec *cand,
                  int mode, DatAndOpt *d) {
  computeNodeProb(point, var, node, resid, cand, mode, d);
  computeThetaLS(point, var, node, resid, cand, d);
  computeChangeRSS_LS(node, resid, cand, d);
  tork::childSizes(cand, d, Loss::LS);
}

void computeThetaLS(double /*point*/, int /*var*/, NodeRec *node, double *resid,
                    SplitRec *cand, DatAndOpt *d) {
  tork::childValues(tork::splitSums(cand, resid, d, Loss::LS), d->lambda, node->value, cand);
}

// The unpenalized variant; not called inside the library.
void computeThetaLS_2(double /*point*/, int /*var*/, NodeRec * /*node*/, double *resid,
                      SplitRec *cand, DatAndOpt *d) {
  const tork::SplitSums s = tork::splitSums(cand, resid, d, Loss::LS);
  const double lambda = d->lambda;
  const double det0 = s.Saa * s.Sbb - s.Sab * s.Sab;
  const double inv0 = 1.0 / det0;
  cand->leftValue = ((s.Sbb * s.Sar - s.Sab * s.Sbr) * inv0) / lambda;
  cand->rightValue = (inv0 * (s.Saa * s.Sbr - s.Sab * s.Sar)) / lambda;
}

double computeChangeRSS_LS(NodeRec *node, double * /*resid*/, SplitRec *cand, DatAndOpt *d) {
  return tork::splitGain(node, cand, d, Loss::LS);
}

}  // extern "C"
