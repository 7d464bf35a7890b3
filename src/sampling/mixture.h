// The draw rule shared by training, stand-alone sampling and Monte Carlo
// prediction: component selection (sample, in tork.h) and one draw from a
// chosen component.
#ifndef TORK_MIXTURE_H
#define TORK_MIXTURE_H

namespace tork {

// out[l] = mean[l] + sum_m factor[l*q + m] * z[m], the terms added one at a
// time in m order: the addition order fixes the draws bit for bit.
inline void drawFromComponent(const double *mean, const double *factor, const double *z,
                              int q, double *out) {
  for (int l = 0; l < q; l++) {
    double x = mean[l];
    for (int m = 0; m < q; m++) x = x + factor[l * q + m] * z[m];
    out[l] = x;
  }
}

}  // namespace tork

#endif
