// The host services the core uses, without R: generator bracket, uniform and
// normal deviates, console text, the error that rejects a call, and the
// interrupt check. driver/r_host.cpp implements them with R; the C++ tests
// link a scripted stand-in. Every service is for the main thread only, except
// inversionNormal, which is pure.
#ifndef TORK_UTIL_HOST_H
#define TORK_UTIL_HOST_H

#include <cstdint>

namespace tork {
namespace host {

// Bracket every stretch of draws: the generator state is read in and
// written back, as GetRNGstate/PutRNGstate do.
void acquireGenerator();
void releaseGenerator();

double uniform();
// The next `count` uniforms, as `count` calls of uniform() would give them
// and leave the generator.
void uniforms(double *out, std::int64_t count);
double normal();

// The normal that R's "Inversion" kind makes from its two successive
// uniforms; callable from any thread, so the quantiles of draws whose
// uniforms were taken in order can be computed in parallel.
double inversionNormal(double u1, double u2);

void print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Rejects the call: does not return. Call it only once nothing of the heap
// is owned.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// True once the user has interrupted; safe to call while owning heap memory.
bool interruptPending();

}  // namespace host
}  // namespace tork

#endif
