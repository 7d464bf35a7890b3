// What the two losses share in scoring a split: the arithmetic over scaled
// memberships (a = L, b = R under LS; a = L/c, b = R/c under Binary; see
// tree/loss.h). i observation. Sums start at 0.0 and add in index order
// over the observations whose inBag is 0.
#ifndef TORK_TREE_SPLIT_COMMON_H
#define TORK_TREE_SPLIT_COMMON_H

#include "tork.h"
#include "tree/loss.h"

namespace tork {

// The scaled memberships of observation i under the candidate.
inline void scaledMemberships(const SplitRec *cand, const DatAndOpt *d, int i, Loss loss,
                              double *a, double *b) {
  const double c = divisor(loss, d, i);
  *a = scaled(loss, cand->leftProb[i], c);
  *b = scaled(loss, cand->rightProb[i], c);
}

struct SplitSums {
  double Saa = 0.0, Sbb = 0.0, Sab = 0.0, Sar = 0.0, Sbr = 0.0;
};

// One observation's terms, in the order the sums take them.
inline void addSplitTerms(SplitSums &s, double w, double a, double b, double r) {
  s.Saa += w * (a * a);
  s.Sbb += w * (b * b);
  s.Sab += (w * a) * b;
  s.Sar += (w * a) * r;
  s.Sbr += (w * b) * r;
}

inline SplitSums splitSums(const SplitRec *cand, const double *resid, const DatAndOpt *d,
                           Loss loss) {
  SplitSums s;
  for (int i = 0; i < d->nObs; i++) {
    if (d->inBag[i] != 0) continue;
    double a, b;
    scaledMemberships(cand, d, i, loss, &a, &b);
    addSplitTerms(s, d->w[i], a, b, resid[i]);
  }
  return s;
}

// Ridge child values shrunk toward the node's value v.
inline void childValues(const SplitSums &s, double lambda, double v, double *leftValue,
                        double *rightValue) {
  const double det = (s.Saa + lambda) * (s.Sbb + lambda) - s.Sab * s.Sab;
  const double inv = 1.0 / det;
  *leftValue = ((s.Sbb + lambda) * (s.Sar + lambda * v) - s.Sab * (s.Sbr + lambda * v)) * inv;
  *rightValue = ((s.Saa + lambda) * (s.Sbr + lambda * v) - s.Sab * (s.Sar + lambda * v)) * inv;
}

inline void childValues(const SplitSums &s, double lambda, double v, SplitRec *cand) {
  childValues(s, lambda, v, &cand->leftValue, &cand->rightValue);
}

// One observation's term of the residual sum of squares after a split.
inline double rssAfterTerm(double w, double a, double b, double r, double leftValue,
                           double rightValue) {
  const double e = (r - a * leftValue) - b * rightValue;
  return w * (e * e);
}

// gain = node rss - sum of w * e^2, e = (r - a * thetaL) - b * thetaR, with
// r from the record's resid; written into the candidate and returned.
inline double splitGain(const NodeRec *node, SplitRec *cand, const DatAndOpt *d, Loss loss) {
  double rssAfter = 0.0;
  for (int i = 0; i < d->nObs; i++) {
    if (d->inBag[i] != 0) continue;
    double a, b;
    scaledMemberships(cand, d, i, loss, &a, &b);
    rssAfter += rssAfterTerm(d->w[i], a, b, d->resid[i], cand->leftValue, cand->rightValue);
  }
  cand->gain = node->rss - rssAfter;
  return cand->gain;
}

// Child sizes over every observation (inBag is not consulted).
inline void childSizes(SplitRec *cand, const DatAndOpt *d, Loss loss) {
  double left = 0.0, right = 0.0;
  for (int i = 0; i < d->nObs; i++) {
    left += sizeTerm(loss, d->w[i], cand->leftProb[i]);
    right += sizeTerm(loss, d->w[i], cand->rightProb[i]);
  }
  cand->leftSize = left;
  cand->rightSize = right;
}

}  // namespace tork

#endif
