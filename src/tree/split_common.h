// What the two losses share in growing a tree: the method-2 divisor, a
// node's contribution to the working response, and the split arithmetic
// over scaled memberships (a = L, b = R under LS; a = L/c, b = R/c under
// Binary). i observation. Sums start at 0.0 and add in index order over the
// observations whose inBag is 0.
#ifndef TORK_TREE_SPLIT_COMMON_H
#define TORK_TREE_SPLIT_COMMON_H

#include "tork.h"

namespace tork {

enum class Loss { LS, Binary };

// c(i) = (1 - fit[i]) * fit[i] + 0.0001.
inline double divisor(const DatAndOpt *d, int i) {
  return (1.0 - d->fit[i]) * d->fit[i] + 0.0001;
}

// value * prob (LS) or (value * prob) / c (Binary): the product that is
// removed from, and added back to, the working response.
inline double contribution(double value, double prob, const DatAndOpt *d, int i, Loss loss) {
  if (loss == Loss::Binary) return (value * prob) / divisor(d, i);
  return value * prob;
}

// The scaled memberships of observation i under the candidate.
inline void scaledMemberships(const SplitRec *cand, const DatAndOpt *d, int i, Loss loss,
                              double *a, double *b) {
  if (loss == Loss::Binary) {
    double c = divisor(d, i);
    *a = cand->leftProb[i] / c;
    *b = cand->rightProb[i] / c;
  } else {
    *a = cand->leftProb[i];
    *b = cand->rightProb[i];
  }
}

struct SplitSums {
  double Saa = 0.0, Sbb = 0.0, Sab = 0.0, Sar = 0.0, Sbr = 0.0;
};

inline SplitSums splitSums(const SplitRec *cand, const double *resid, const DatAndOpt *d,
                           Loss loss) {
  SplitSums s;
  for (int i = 0; i < d->nObs; i++) {
    if (d->inBag[i] != 0) continue;
    double a, b;
    scaledMemberships(cand, d, i, loss, &a, &b);
    const double w = d->w[i], r = resid[i];
    s.Saa += w * (a * a);
    s.Sbb += w * (b * b);
    s.Sab += (w * a) * b;
    s.Sar += (w * a) * r;
    s.Sbr += (w * b) * r;
  }
  return s;
}

// Ridge child values shrunk toward the node's value v.
inline void childValues(const SplitSums &s, double lambda, double v, SplitRec *cand) {
  const double det = (s.Saa + lambda) * (s.Sbb + lambda) - s.Sab * s.Sab;
  const double inv = 1.0 / det;
  cand->leftValue = ((s.Sbb + lambda) * (s.Sar + lambda * v) - s.Sab * (s.Sbr + lambda * v)) * inv;
  cand->rightValue = ((s.Saa + lambda) * (s.Sbr + lambda * v) - s.Sab * (s.Sar + lambda * v)) * inv;
}

// gain = node rss - sum of w * e^2, e = (r - a * thetaL) - b * thetaR, with
// r from the record's resid; written into the candidate and returned.
inline double splitGain(const NodeRec *node, SplitRec *cand, const DatAndOpt *d, Loss loss) {
  double rssAfter = 0.0;
  for (int i = 0; i < d->nObs; i++) {
    if (d->inBag[i] != 0) continue;
    double a, b;
    scaledMemberships(cand, d, i, loss, &a, &b);
    const double e = (d->resid[i] - a * cand->leftValue) - b * cand->rightValue;
    rssAfter += d->w[i] * (e * e);
  }
  cand->gain = node->rss - rssAfter;
  return cand->gain;
}

}  // namespace tork

#endif
