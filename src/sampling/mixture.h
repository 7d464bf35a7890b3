// The draw rule shared by training, stand-alone sampling and Monte Carlo
// prediction: the draws of one observation from its Gaussian mixture.
// j is a draw, k a component, l and m error-prone covariates.
#ifndef TORK_MIXTURE_H
#define TORK_MIXTURE_H

namespace tork {

class InterruptPoll;

// Draws the M vectors of one observation in the order of host calls that
// fixes them bit for bit: M uniforms choose the components (sample), then
// per draw q normals z, and out[j][l] = means[k][l] + sum_m factors[k][l*q + m]
// * z[m], the terms added one at a time in m order, k being draw j's
// component. means and factors hold one pointer per component, out one per
// draw; comp (M ints) and z (q doubles) are the caller's scratch. With a
// poll, the work is counted and an interrupt throws Interrupted part way.
void drawObservation(int M, int K, int q, const double *prob, const double *const *means,
                     const double *const *factors, double *const *out, int *comp, double *z,
                     InterruptPoll *poll = nullptr);

}  // namespace tork

#endif
