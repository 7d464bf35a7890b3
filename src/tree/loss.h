// What a loss is to the tree growing, in one place for the plain and the
// fast engine: the divisor of an observation, a node's contribution to the
// working response and its removal after a split, the scaled memberships,
// the child-size terms, the root's size and value, and the fitted-value
// clamp. i observation. The expressions keep their written order: the fits
// are reproduced bit for bit from it.
#ifndef TORK_TREE_LOSS_H
#define TORK_TREE_LOSS_H

#include <cmath>

#include "tork.h"

namespace tork {

// LS: squared error (method 1). Binary: a binary response on the
// probability scale (method 2), whose memberships are divided by c(i).
// Poisson: counts on the log scale (TORK_METHOD_POISSON), the threaded
// engine's own; the plain engine never receives it.
enum class Loss { LS, Binary, Poisson };

// Every other method searches as squared error.
inline Loss lossOfMethod(int method) {
  return method == 2 ? Loss::Binary : method == TORK_METHOD_POISSON ? Loss::Poisson : Loss::LS;
}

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

// Poisson counts, fit F on the log scale, mean mu = exp(F). The Newton step
// of the log-likelihood at F has gradient g = y - mu and hessian h = mu per
// unit weight. A tree adds to F the membership-weighted leaf values
// delta = L lv + R rv, and the second-order expansion
//   -sum w (g delta - h delta^2 / 2) = (1/2) sum w (g / c - c delta)^2 + const,
// with c = sqrt(mu), is the squared error of the working response r = g / c
// on the memberships scaled by c. So the search, the ridge child values and
// the gains are the squared-error ones with a = L c, b = R c: the child
// values solve the Newton system (sum w h L^2 + lambda, ...; sum w g L, ...),
// the root value is sum w g / (sum w h + lambda), and a gain is twice the
// drop of the expanded loss. Sizes stay weighted, as under squared error.
//
// F itself is never clamped. Only the mean the step reads is formed from F
// bounded to +-kLinkBound, so that mu, c, g / c and their squares stay
// finite and positive for any fit (e^300 is no count's mean); between the
// bounds it is exp(F) exactly.
constexpr double kLinkBound = 300.0;

inline double poissonMean(double fit) {
  const double f = fit > kLinkBound ? kLinkBound : fit < -kLinkBound ? -kLinkBound : fit;
  return std::exp(f);
}

template <>
struct LossRule<Loss::Poisson> {
  // c(i) = sqrt(mu(i)); NaN stays NaN.
  static double divisor(double fit) { return std::sqrt(poissonMean(fit)); }
  static double contribution(double value, double prob, double c) { return (value * prob) * c; }
  static double removeChildren(double r, double leftProb, double leftValue, double rightProb,
                               double rightValue, double c) {
    return (r - (leftProb * c) * leftValue) - (rightProb * c) * rightValue;
  }
  static double scaled(double prob, double c) { return prob * c; }
  static double sizeTerm(double w, double prob) { return w * prob; }
  static double clamp(double fit) { return fit; }
  // The working response g / c of observation i.
  static double working(double y, double fit) {
    const double mu = poissonMean(fit);
    return (y - mu) / std::sqrt(mu);
  }
  // The constant first tree from the fit F: the log of sum(w y) / sum(w mu),
  // the Newton step (and the exact maximiser) of a constant added to F.
  static double firstValue(const double *y, const double *w, const double *fit, int n) {
    double num = 0.0, den = 0.0;
    for (int i = 0; i < n; i++) {
      num += w[i] * y[i];
      den += w[i] * poissonMean(fit[i]);
    }
    return std::log(num / den);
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
  if (loss == Loss::Poisson) {
    // sum((r w) c) / (sum((w c) c) + lambda) = sum(w g) / (sum(w h) + lambda).
    double num = 0.0, den = 0.0;
    for (int i = 0; i < n; i++) {
      const double c = LossRule<Loss::Poisson>::divisor(fit[i]);
      num += (resid[i] * w[i]) * c;
      den += (w[i] * c) * c;
    }
    return num / (den + lambda);
  }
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
