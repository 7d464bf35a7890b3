// Small vector helpers and index sampling without replacement. Sums start at
// 0.0 and add in index order; NaN handling follows from the comparisons.
#include <cstdlib>

#include "util/feed.h"
#include "util/host.h"
#include "tork.h"
#include "util/buffer.h"

extern "C" {

double *repD(int count, double value) {
  double *out = static_cast<double *>(std::malloc(sizeof(double) * (count > 0 ? count : 1)));
  if (out == nullptr) return nullptr;
  for (int i = 0; i < count; i++) out[i] = value;
  return out;
}

int *repI(int count, double value) {
  int *out = static_cast<int *>(std::malloc(sizeof(int) * (count > 0 ? count : 1)));
  if (out == nullptr) return nullptr;
  int v = static_cast<int>(value);  // truncation toward zero
  for (int i = 0; i < count; i++) out[i] = v;
  return out;
}

void MultByConstD(double *values, int count, double factor) {
  for (int i = 0; i < count; i++) values[i] = values[i] * factor;
}

void AddConstD(double *values, int count, double addend) {
  for (int i = 0; i < count; i++) values[i] = values[i] + addend;
}

double mean(const double *values, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; i++) sum += values[i];
  return sum / static_cast<double>(count);
}

double meanW(const double *x, int count, const double *w, double penalty) {
  double sum = 0.0, weight = 0.0;
  for (int i = 0; i < count; i++) {
    sum += w[i] * x[i];
    weight += w[i];
  }
  return sum / (weight + penalty);
}

void EquateVectorsD(double *dst, const double *src, int count) {
  for (int i = 0; i < count; i++) dst[i] = src[i];
}

double minD(const double *values, int count) {
  double best = values[0];
  if (count == 1) return best;
  for (int i = 1; i < count; i++)
    if (values[i] < best) best = values[i];
  return best;
}

double maxD(const double *values, int count) {
  double best = values[0];
  if (count == 1) return best;
  for (int i = 1; i < count; i++)
    if (values[i] > best) best = values[i];
  return best;
}

double min2num(double a, double b) { return a <= b ? a : b; }

double max2num(double a, double b) { return a >= b ? a : b; }

void sampleWOR(int count, int n, int *out, int * /*ignored*/) {
  const tork::Buffer<int> list(count);
  for (int j = 0; j < count; j++) list[j] = j;
  int remaining = count;
  double remainingD = count;
  for (int j = 0; j < n; j++) {
    int pos = static_cast<int>(tork::feed::uniform() * remainingD);
    out[j] = list[pos];
    // Close the gap by shifting: the indices a stream of uniforms yields
    // depend on the list staying in ascending order.
    for (int m = pos; m < remaining - 1; m++) list[m] = list[m + 1];
    remaining--;
    remainingD = remaining;
  }
}

}  // extern "C"
