// Error model in the training record and the Monte Carlo draws of the
// error-prone covariates, with the one draw rule every drawing entry uses.
// i observation, j draw, k component, l and m error-prone covariates.
#include <cstdint>
#include <cstdlib>

#include "util/host.h"
#include "sampling/mixture.h"
#include "tork.h"
#include "util/buffer.h"
#include "util/interrupt.h"

namespace {

// Interrupt-poll work of one host random number (a multiply-add counts 1),
// and the draws whose components one call of sample chooses.
constexpr std::int64_t kRandomWork = 32;
constexpr int kChooseChunk = 1 << 16;

// Per-call scratch: M component indices and q normal variates.
struct DrawScratch {
  explicit DrawScratch(const DatAndOpt *d) : comp(d->nMC), z(d->nErrCov) {}
  tork::Buffer<int> comp;
  tork::Buffer<double> z;
};

// The draws of every observation into target (mcX or mcXPred).
void drawAll(DatAndOpt *d, double **target, DrawScratch &s) {
  const int n = d->nObs, q = d->nErrCov, K = d->nComp, M = d->nMC;
  for (int i = 0; i < n; i++)
    tork::drawObservation(M, K, q, d->compProb[i], d->compMean + static_cast<std::int64_t>(i) * K,
                          d->compChol, target + static_cast<std::int64_t>(i) * M, s.comp, s.z);
}

void drawInto(DatAndOpt *d, double **target) {
  DrawScratch s(d);
  drawAll(d, target, s);
}

}  // namespace

void tork::drawObservation(int M, int K, int q, const double *prob,
                           const double *const *means, const double *const *factors,
                           double *const *out, int *comp, double *z, InterruptPoll *poll) {
  int seed = 0;  // sample never reads it
  // A draw's component depends on its own uniform alone, so choosing in
  // chunks gives what one call would, and a huge M still hears the user.
  for (int j = 0; j < M; j += kChooseChunk) {
    const int D = M - j < kChooseChunk ? M - j : kChooseChunk;
    sample(D, K, prob, comp + j, &seed);
    if (poll) poll->spend(D * kRandomWork);
  }
  const std::int64_t drawWork = static_cast<std::int64_t>(q) * (kRandomWork + q);
  for (int j = 0; j < M; j++) {
    if (poll) poll->spend(drawWork);
    for (int m = 0; m < q; m++) z[m] = tork::host::normal();
    const double *mean = means[comp[j]];
    const double *factor = factors[comp[j]];
    double *x = out[j];
    for (int l = 0; l < q; l++) {
      double v = mean[l];
      for (int m = 0; m < q; m++) v = v + factor[l * q + m] * z[m];
      x[l] = v;
    }
  }
}

extern "C" {

void InitializeSampleDensities(int n, int q, int /*M*/, int K, const double *compProb,
                               const double *compMean, const double *compChol,
                               DatAndOpt *d) {
  for (int i = 0; i < n; i++)
    for (int k = 0; k < K; k++)
      d->compProb[i][k] = compProb[static_cast<std::int64_t>(i) * K + k];
  const std::int64_t qq = static_cast<std::int64_t>(q) * q;
  for (int k = 0; k < K; k++)
    for (std::int64_t e = 0; e < qq; e++) d->compChol[k][e] = compChol[k * qq + e];
  for (int i = 0; i < n; i++)
    for (int k = 0; k < K; k++) {
      const std::int64_t ik = static_cast<std::int64_t>(i) * K + k;
      for (int l = 0; l < q; l++) d->compMean[ik][l] = compMean[ik * q + l];
    }
}

void InitializeSampleData(DatAndOpt *d) {
  const int n = d->nObs, q = d->nErrCov, K = d->nComp;
  const std::int64_t draws = static_cast<std::int64_t>(n) * d->nMC;
  for (std::int64_t t = 0; t < draws; t++) d->mcNode[t] = 1;
  for (std::int64_t ik = 0; ik < static_cast<std::int64_t>(n) * K; ik++)
    for (int l = 0; l < q; l++) d->compMean[ik][l] = 0.0;
  for (int i = 0; i < n; i++)
    for (int k = 0; k < K; k++) d->compProb[i][k] = 1.0;
  for (int k = 0; k < K; k++)
    for (int l = 0; l < q; l++)
      for (int m = 0; m < q; m++) d->compChol[k][l * q + m] = (l == m) ? 0.7 : 0.0;
}

void sampleMCdata(DatAndOpt *d) { drawInto(d, d->mcX); }

void sampleMCdataPred(DatAndOpt *d) { drawInto(d, d->mcXPred); }

void sampleMCdataTEST(DatAndOpt *d, double *out) {
  {
    DrawScratch s(d);
    tork::host::print(" Allocated \n");
    drawAll(d, d->mcX, s);
  }
  tork::host::print(" got this far \n");
  const int q = d->nErrCov;
  const std::int64_t draws = static_cast<std::int64_t>(d->nObs) * d->nMC;
  for (std::int64_t t = 0; t < draws; t++)
    for (int l = 0; l < q; l++) out[t * q + l] = d->mcX[t][l];
}

}  // extern "C"
