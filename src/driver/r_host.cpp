// The host services under R: the one file of the core that includes R's
// headers.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>
#include <R_ext/Error.h>
#include <R_ext/Print.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <Rmath.h>

#include "util/host.h"

namespace {
// R_CheckUserInterrupt would jump out of the caller's frames, past heap
// memory they own; inside R_ToplevelExec it only reports.
void checkInterrupt(void *) { R_CheckUserInterrupt(); }

// R's default generator, Mersenne-Twister, run here on the state in
// .Random.seed: unif_rand costs a call and a kind dispatch per value, and is
// the serial floor of a threaded fit that draws uniforms ahead.
constexpr int kMtWords = 624;
constexpr int kMtShift = 397;
constexpr int kMersenneTwister = 3;

struct BulkDraw {
  double *out;
  std::int64_t count;
  bool drawn;
};

#if defined(__SSE2__)
// Four words of the twist: a from mt[k], b from mt[k + 1], c from the word
// kMtShift away.
inline __m128i twist4(__m128i a, __m128i b, __m128i c) {
  const __m128i upper = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i lower = _mm_set1_epi32(0x7fffffff);
  const __m128i matrixA = _mm_set1_epi32(static_cast<int>(0x9908b0dfu));
  const __m128i one = _mm_set1_epi32(1);
  const __m128i y = _mm_or_si128(_mm_and_si128(a, upper), _mm_and_si128(b, lower));
  const __m128i odd = _mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(y, one));
  return _mm_xor_si128(_mm_xor_si128(c, _mm_srli_epi32(y, 1)), _mm_and_si128(odd, matrixA));
}

inline __m128i load4(const std::uint32_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
#endif

void regenerate(std::uint32_t *mt) {
  const std::uint32_t upper = 0x80000000u, lower = 0x7fffffffu, matrixA = 0x9908b0dfu;
  int k = 0;
  // Four words at a time read only words the loop has not written yet, or
  // (past kMtWords - kMtShift) written at least four words before.
#if defined(__SSE2__)
  for (; k + 4 <= kMtWords - kMtShift; k += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(mt + k),
                     twist4(load4(mt + k), load4(mt + k + 1), load4(mt + k + kMtShift)));
#endif
  for (; k < kMtWords - kMtShift; k++) {
    const std::uint32_t y = (mt[k] & upper) | (mt[k + 1] & lower);
    mt[k] = mt[k + kMtShift] ^ (y >> 1) ^ ((y & 1u) ? matrixA : 0u);
  }
#if defined(__SSE2__)
  for (; k + 4 <= kMtWords - 1; k += 4)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(mt + k),
        twist4(load4(mt + k), load4(mt + k + 1), load4(mt + k + (kMtShift - kMtWords))));
#endif
  for (; k < kMtWords - 1; k++) {
    const std::uint32_t y = (mt[k] & upper) | (mt[k + 1] & lower);
    mt[k] = mt[k + (kMtShift - kMtWords)] ^ (y >> 1) ^ ((y & 1u) ? matrixA : 0u);
  }
  const std::uint32_t y = (mt[kMtWords - 1] & upper) | (mt[0] & lower);
  mt[kMtWords - 1] = mt[kMtShift - 1] ^ (y >> 1) ^ ((y & 1u) ? matrixA : 0u);
}

// As R's tempering, then y * 2^-32 with 0 moved inside (0, 1). The product
// is exact, so the four-wide path, which makes the double of y as
// (2^52 + y) - 2^52, gives the same bits.
void temper(const std::uint32_t *words, int count, double *out) {
  constexpr double kScale = 2.3283064365386963e-10;  // 2^-32
  constexpr double kZero = 0.5 * 2.328306437080797e-10;
  int k = 0;
#if defined(__SSE2__)
  const __m128i b = _mm_set1_epi32(static_cast<int>(0x9d2c5680u));
  const __m128i c = _mm_set1_epi32(static_cast<int>(0xefc60000u));
  const __m128i exponent = _mm_set1_epi32(0x43300000);
  const __m128d two52 = _mm_set1_pd(4503599627370496.0);
  const __m128d scale = _mm_set1_pd(kScale), moved = _mm_set1_pd(kZero);
  const __m128d zeros = _mm_setzero_pd();
  auto finish = [&](__m128i halves) {
    const __m128d u = _mm_mul_pd(_mm_sub_pd(_mm_castsi128_pd(halves), two52), scale);
    const __m128d low = _mm_cmple_pd(u, zeros);
    return _mm_or_pd(_mm_and_pd(low, moved), _mm_andnot_pd(low, u));
  };
  for (; k + 4 <= count; k += 4) {
    __m128i y = load4(words + k);
    y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), b));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), c));
    y = _mm_xor_si128(y, _mm_srli_epi32(y, 18));
    _mm_storeu_pd(out + k, finish(_mm_unpacklo_epi32(y, exponent)));
    _mm_storeu_pd(out + k + 2, finish(_mm_unpackhi_epi32(y, exponent)));
  }
#endif
  for (; k < count; k++) {
    std::uint32_t y = words[k];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    const double u = static_cast<double>(y) * kScale;
    out[k] = u <= 0.0 ? kZero : u;
  }
}

// Inside R_ToplevelExec: whatever R allocates may fail there without
// jumping past the caller's frames. Everything that can fail comes before
// the first value; on any other state (another kind, a position R would
// reseed or fix up) nothing is drawn and the caller falls back.
void drawMersenneTwister(void *data) {
  BulkDraw &d = *static_cast<BulkDraw *>(data);
  PutRNGstate();
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, R_SeedsSymbol);
  if (TYPEOF(seed) != INTSXP || XLENGTH(seed) != kMtWords + 2) return;
  const int *old = INTEGER(seed);
  if (old[0] % 100 != kMersenneTwister) return;
  int mti = old[1];
  if (mti < 1 || mti > kMtWords) return;
  SEXP fresh = PROTECT(Rf_allocVector(INTSXP, kMtWords + 2));
  int *state = INTEGER(fresh);
  std::memcpy(state, old, sizeof(int) * (kMtWords + 2));
  std::uint32_t mt[kMtWords];
  std::memcpy(mt, state + 2, sizeof mt);
  double *out = d.out;
  for (std::int64_t left = d.count; left > 0;) {
    if (mti >= kMtWords) {
      regenerate(mt);
      mti = 0;
    }
    const int run = static_cast<int>(std::min<std::int64_t>(left, kMtWords - mti));
    temper(mt + mti, run, out);
    mti += run;
    out += run;
    left -= run;
  }
  state[1] = mti;
  std::memcpy(state + 2, mt, sizeof mt);
  Rf_defineVar(R_SeedsSymbol, fresh, R_GlobalEnv);
  UNPROTECT(1);
  d.drawn = true;
  GetRNGstate();
}
}  // namespace

namespace tork {
namespace host {

void acquireGenerator() { GetRNGstate(); }
void releaseGenerator() { PutRNGstate(); }
double uniform() { return unif_rand(); }

void uniforms(double *out, std::int64_t count) {
  if (count <= 0) return;
  BulkDraw d{out, count, false};
  R_ToplevelExec(drawMersenneTwister, &d);
  if (d.drawn) return;
  for (std::int64_t k = 0; k < count; k++) out[k] = unif_rand();
}

double normal() { return norm_rand(); }

double inversionNormal(double u1, double u2) {
  // As R's norm_rand under "Inversion": one uniform alone is too coarse.
  const double big = 134217728.0;  // 2^27
  const double u = static_cast<int>(big * u1) + u2;
  return Rf_qnorm5(u / big, 0.0, 1.0, 1, 0);
}

void print(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Rvprintf(format, args);
  va_end(args);
}

void fail(const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  Rf_error("%s", buf);
}

bool interruptPending() { return R_ToplevelExec(checkInterrupt, nullptr) == FALSE; }

}  // namespace host
}  // namespace tork

// The next count uniforms of R's generator into out, by the host's bulk
// service: tests compare it with runif.
extern "C" void torkUniforms(double *out, int *count) {
  if (*count < 0) Rf_error("'count' must be at least 0, not %d", *count);
  GetRNGstate();
  tork::host::uniforms(out, *count);
  PutRNGstate();
}
