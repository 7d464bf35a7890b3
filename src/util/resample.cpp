// Resampling and out-of-bag helpers. Flags: 0 in the sample, 1 out of bag;
// the scores count only flags equal to 1. i and j index observations.
#include <cmath>
#include <cstdlib>
#include <new>

#include "util/host.h"
#include "tork.h"
#include "util/alloc.h"
#include "util/buffer.h"

extern "C" {

void bootsample(int n, double *counts) {
  if (n < 1) return;
  for (int i = 0; i < n; i++) counts[i] = 0.0;
  for (int d = 0; d < n; d++) counts[static_cast<int>(tork::host::uniform() * n)] += 1.0;
}

int sampleOne(int count, int /*ignored*/, const int *flags, int nTaken) {
  const int room = count - nTaken;
  const tork::Buffer<int> list(room < 0 ? 0 : room);
  // A wrong nTaken must neither overrun the list nor hand back an
  // unfilled slot: fill at most room entries and answer -1 past the end.
  int filled = 0;
  for (int j = 0; j < count && filled < room; j++)
    if (flags[j] == 0) list[filled++] = j;
  const int pos = static_cast<int>(tork::host::uniform() * room);
  return pos >= 0 && pos < filled ? list[pos] : -1;
}

void sampleBAG(int count, int n, int /*ignored*/, int *flags, int *seed) {
  const tork::Buffer<int> drawn(count);
  sampleWOR(count, n, drawn, seed);
  for (int i = 0; i < count; i++) flags[i] = 1;
  for (int j = 0; j < n; j++) flags[drawn[j]] = 0;
}

double *gaussRanVec(int n) {
  double *z;
  try {
    z = tork::allocArray<double>(n);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  for (int i = 0; i < n; i++) z[i] = tork::host::normal();
  return z;
}

double computeOOBerror(int n, int /*ignored*/, const int *flags, const double *p1,
                       const double *p0, const double *y) {
  double sum = 0.0, k = 0.0;
  for (int i = 0; i < n; i++) {
    if (flags[i] != 1) continue;
    sum = sum + (std::log(p1[i] + 0.0001) - std::log(p0[i] + 0.0001)) * y[i] +
          (std::log((1 - p1[i]) + 0.0001) - std::log((1 - p0[i]) + 0.0001)) * (1 - y[i]);
    k = k + 1;
  }
  return sum / k;
}

double computeChangeOOBerror(int n, int /*ignored*/, const int *flags, const double *r1,
                             const double *r0) {
  double sum = 0.0, k = 0.0;
  for (int i = 0; i < n; i++) {
    if (flags[i] != 1) continue;
    sum = sum + (r0[i] * r0[i] - r1[i] * r1[i]);
    k = k + 1;
  }
  return sum / k;
}

}  // extern "C"
