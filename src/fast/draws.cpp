// The fast draws: per block of observations the host's uniforms (and, unless
// normals come by inversion, its normals) are taken in order on the main
// thread; component choice, quantiles and mean + F z run on the threads.
// i observation, j draw, k component, l and m error-prone covariates.
#include "fast/draws.h"

#include <algorithm>
#include <cstdlib>

#include "util/alloc.h"
#include "util/host.h"
#include "util/threads.h"

namespace tork {
namespace fast {

namespace {

using std::int64_t;

// Values taken from the host per block: large enough to keep the threads
// busy, small enough for the cache and a prompt interrupt check.
constexpr int64_t kBlockValues = 1 << 16;
// Values per thread worth waking it for.
constexpr int64_t kValuesPerThread = 1 << 12;

// The rule of `sample` for one uniform: the first k with u in (c[k], c[k+1]]
// of the running sums, c[0] = -0.1, the last component at the latest.
inline int chooseComponent(double u, const double *p, int K) {
  int k = 0;
  double lo = -0.1, hi = 0.0 + p[0];
  while (k < K - 1 && !(u > lo && u <= hi)) {
    k++;
    lo = hi;
    hi = hi + p[k];
  }
  return k;
}

// One observation's M draws from its block values: M uniforms, then the
// normals of draw 0, draw 1, ... (as uniform pairs under inversion, turned
// into normals in place: normal t reads pair t, at or after position t).
void drawObservation(const MixtureModel &m, int64_t i, double *vals, bool inversion,
                     double *out, int64_t pairStride, int64_t covStride) {
  const int64_t M = m.M, q = m.q, K = m.K;
  double *z = vals + M;
  if (inversion)
    for (int64_t t = 0; t < M * q; t++) z[t] = host::inversionNormal(z[2 * t], z[2 * t + 1]);
  for (int64_t j = 0; j < M; j++) {
    const int64_t k = chooseComponent(vals[j], m.prob + i * K, m.K);
    const double *mean = m.mean + (i * K + k) * q;
    const double *factor = m.chol + k * q * q;
    const double *zj = z + j * q;
    double *dst = out + (i * M + j) * pairStride;
    for (int64_t l = 0; l < q; l++) {
      double x = mean[l];
      for (int64_t mm = 0; mm < q; mm++) x = x + factor[l * q + mm] * zj[mm];
      dst[l * covStride] = x;
    }
  }
}

}  // namespace

bool drawMixture(const MixtureModel &m, double *out, int64_t pairStride, int64_t covStride,
                 int nThreads, bool inversion) {
  const int64_t n = m.n, M = m.M, q = m.q;
  if (n <= 0 || M <= 0) return true;
  const int64_t perObs = inversion ? M + 2 * M * q : M + M * q;
  const int64_t block = std::min(n, std::max<int64_t>(1, kBlockValues / perObs));
  double *vals = allocArray<double>(block * perObs);
  const int threads = usableThreads(nThreads);
  for (int64_t first = 0; first < n; first += block) {
    if (first > 0 && host::interruptPending()) {
      std::free(vals);
      return false;
    }
    const int64_t last = std::min(n, first + block);
    double *v = vals;
    for (int64_t i = first; i < last; i++) {
      for (int64_t j = 0; j < M; j++) *v++ = host::uniform();
      if (inversion)
        for (int64_t t = 0; t < 2 * M * q; t++) *v++ = host::uniform();
      else
        for (int64_t t = 0; t < M * q; t++) *v++ = host::normal();
    }
    const int useful = static_cast<int>(
        std::max<int64_t>(1, std::min<int64_t>(threads, (last - first) * perObs / kValuesPerThread)));
    TORK_OMP(parallel for num_threads(useful) schedule(static) if(useful > 1))
    for (int64_t i = first; i < last; i++)
      drawObservation(m, i, vals + (i - first) * perObs, inversion, out, pairStride, covStride);
  }
  std::free(vals);
  return true;
}

}  // namespace fast
}  // namespace tork
