// Mixture component selection, shared by training draws, stand-alone
// sampling and Monte Carlo prediction.
#include <cstdint>

#include "util/host.h"
#include "tork.h"
#include "util/buffer.h"

extern "C" void sample(int nDraws, int K, const double *prob, int *comp, int * /*seed*/) {
  const tork::Buffer<double> c(static_cast<std::int64_t>(K) + 1);
  c[0] = 0.0;
  for (int k = 0; k < K; k++) c[k + 1] = c[k] + prob[k];
  // Whatever the probabilities add up to, the ends enclose every uniform.
  c[0] = -0.1;
  c[K] = 1.1;
  for (int d = 0; d < nDraws; d++) {
    double u = tork::host::uniform();
    // Stop at the last component at the latest, so unnormalised or NaN
    // running sums never send the scan past the table.
    int k = 0;
    while (k < K - 1 && !(u > c[k] && u <= c[k + 1])) k++;
    comp[d] = k;
  }
}
