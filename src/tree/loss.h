// What a loss is to the tree growing, in one place for the plain and the
// fast engine: the divisor of an observation, a node's contribution to the
// working response and its removal after a split, the scaled memberships,
// the child-size terms, the root's size and value, and the fitted-value
// clamp. i observation. The expressions keep their written order: the fits
// are reproduced bit for bit from it.
#ifndef TORK_TREE_LOSS_H
#define TORK_TREE_LOSS_H

#include "tork.h"

namespace tork {

// LS: squared error (method 1). Binary: a binary response on the
// probability scale (method 2), whose memberships are divided by c(i).
enum class Loss { LS, Binary };

// Every method but 2 searches as squared error.
inline Loss lossOfMethod(int method) { return method == 2 ? Loss::Binary : Loss::LS; }

// Clamp of the binary fit: strict comparisons, so the ends themselves and
// NaN stay as they are.
constexpr double kFitLow = 0.0001;
constexpr double kFitHigh = 0.9999;

template <Loss L>
struct LossRule;

template <>
struct LossRule<Loss::LS> {
  // Unused under squared error; kept so both rules share one signature.
  static double divisor(double /*fit*/) { return 1.0; }
  static double contribution(double value, double prob, double /*c*/) { return value * prob; }
  static double removeChildren(double r, double leftProb, double leftValue, double rightProb,
                               double rightValue, double /*c*/) {
    return (r - leftValue * leftProb) - rightValue * rightProb;
  }
  static double scaled(double prob, double /*c*/) { return prob; }
  // Child sizes are weighted.
  static double sizeTerm(double w, double prob) { return w * prob; }
  static double clamp(double fit) { return fit; }
};

template <>
struct LossRule<Loss::Binary> {
  // c(i) = (1 - fit[i]) * fit[i] + 0.0001.
  static double divisor(double fit) { return (1.0 - fit) * fit + 0.0001; }
  static double contribution(double value, double prob, double c) { return (value * prob) / c; }
  // Not the contribution's order: the scaled membership comes first here.
  static double removeChildren(double r, double leftProb, double leftValue, double rightProb,
                               double rightValue, double c) {
    return (r - (leftProb / c) * leftValue) - (rightProb / c) * rightValue;
  }
  static double scaled(double prob, double c) { return prob / c; }
  // Child sizes are unweighted counts.
  static double sizeTerm(double /*w*/, double prob) { return prob; }
  static double clamp(double fit) {
    if (fit > kFitHigh) return kFitHigh;
    if (fit < kFitLow) return kFitLow;
    return fit;
  }
};

// The forms the plain routines use, choosing the rule at run time.
inline double divisor(Loss loss, double fit) {
  return loss == Loss::Binary ? LossRule<Loss::Binary>::divisor(fit)
                              : LossRule<Loss::LS>::divisor(fit);
}
inline double contribution(Loss loss, double value, double prob, double c) {
  return loss == Loss::Binary ? LossRule<Loss::Binary>::contribution(value, prob, c)
                              : LossRule<Loss::LS>::contribution(value, prob, c);
}
inline double removeChildren(Loss loss, double r, double leftProb, double leftValue,
                             double rightProb, double rightValue, double c) {
  return loss == Loss::Binary
             ? LossRule<Loss::Binary>::removeChildren(r, leftProb, leftValue, rightProb,
                                                      rightValue, c)
             : LossRule<Loss::LS>::removeChildren(r, leftProb, leftValue, rightProb,
                                                  rightValue, c);
}
inline double scaled(Loss loss, double prob, double c) {
  return loss == Loss::Binary ? LossRule<Loss::Binary>::scaled(prob, c)
                              : LossRule<Loss::LS>::scaled(prob, c);
}
inline double sizeTerm(Loss loss, double w, double prob) {
  return loss == Loss::Binary ? LossRule<Loss::Binary>::sizeTerm(w, prob)
                              : LossRule<Loss::LS>::sizeTerm(w, prob);
}
inline double clampFit(Loss loss, double fit) {
  return loss == Loss::Binary ? LossRule<Loss::Binary>::clamp(fit)
                              : LossRule<Loss::LS>::clamp(fit);
}

// The divisor of observation i under the record's current fit; squared
// error never reads the fit.
inline double divisor(Loss loss, const DatAndOpt *d, int i) {
  return loss == Loss::Binary ? LossRule<Loss::Binary>::divisor(d->fit[i]) : 1.0;
}

// Size of a grown tree's root: the weights' sum under squared error, like
// the weighted child sizes; the observation count under the binary loss.
inline double rootSize(Loss loss, const double *w, int n) {
  if (loss == Loss::Binary) return static_cast<double>(n);
  double size = 0.0;
  for (int i = 0; i < n; i++) size += w[i];
  return size;
}

// Value of a grown tree's root, shrunk toward 0: under squared error
// sum(w r) / (sum(w) + lambda); under the binary loss, with g = 1/c,
// sum((r w) g) / (sum((w g) g) + lambda).
inline double rootValue(Loss loss, const double *resid, const double *w, const double *fit,
                        int n, double lambda) {
  if (loss == Loss::LS) return meanW(resid, n, w, lambda);
  double num = 0.0, den = 0.0;
  for (int i = 0; i < n; i++) {
    const double g = 1.0 / LossRule<Loss::Binary>::divisor(fit[i]);
    num += (resid[i] * w[i]) * g;
    den += (w[i] * g) * g;
  }
  return num / (den + lambda);
}

}  // namespace tork

#endif
