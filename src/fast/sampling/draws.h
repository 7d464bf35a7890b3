// The Monte Carlo draws of the error-prone covariates for the fast engine:
// the same host calls in the same order as the plain draws, the arithmetic
// spread over threads.
#ifndef TORK_FAST_DRAWS_H
#define TORK_FAST_DRAWS_H

#include <cstdint>
#include <memory>

#include "util/buffer.h"

namespace tork {
namespace fast {

// The flat error model as the host entries take it: probabilities at i*K + k,
// means at (i*K + k)*q + l, factors at k*q*q + l*q + m.
struct MixtureModel {
  int n, q, M, K;
  const double *prob, *mean, *chol;
};

// Draws for observations 0..n-1 exactly as sampleMCdata / sampleData do: the
// same host calls in the same order, the same bits. Value l of draw j of
// observation i goes to out[(i*M + j)*pairStride + l*covStride] (AoS: q, 1;
// SoA: 1, n*M). Works in blocks of observations so the uniform buffer stays
// small; checks host::interruptPending() between blocks and returns false
// when interrupted (the caller releases, hands the generator back, fails).
// May throw std::bad_alloc before drawing anything (not the team form).
//
// With inversion, each normal is host::inversionNormal of two successive
// uniforms, all taken in order on the main thread; this is only the same as
// host::normal() when the host generator's normal kind is "Inversion".
bool drawMixture(const MixtureModel &m, double *out, std::int64_t pairStride,
                 std::int64_t covStride, int nThreads, bool inversion);
// The buffers of drawMixture for a caller that draws from one model many
// times inside a parallel region: allocated before it (throws
// std::bad_alloc).
struct DrawRing;
struct DrawBuffers {
  DrawBuffers(const MixtureModel &m, bool inversion);
  ~DrawBuffers();
  Buffer<double> vals;  // the ring's blocks of host values
  std::unique_ptr<DrawRing> ring;
};

// The same on the workers of a team (the calling thread its main thread),
// in buffers made for the same model and inversion flag; allocates nothing.
class Team;
bool drawMixture(const MixtureModel &m, double *out, std::int64_t pairStride,
                 std::int64_t covStride, Team &team, int nThreads, bool inversion,
                 DrawBuffers &buffers);

}  // namespace fast
}  // namespace tork

#endif
