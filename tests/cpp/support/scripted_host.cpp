// The host services for the C++ tests.
#include "scripted_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "util/host.h"

namespace tork_test {

namespace {
// The static is built on the first call, so until a reset the thread that makes that call counts
// as the main one.
ScriptedHost &instance() {
  static ScriptedHost host;
  return host;
}
}  // namespace

// Assigns a fresh object into the same static, so references from get() stay valid, and
// mainThread_ is taken anew from the calling thread.
ScriptedHost &ScriptedHost::reset() {
  instance() = ScriptedHost();
  return instance();
}

ScriptedHost &ScriptedHost::get() { return instance(); }

// Appends, so a second call extends the script instead of replacing it.
void ScriptedHost::scriptUniforms(const std::vector<double> &u) {
  uniforms_.insert(uniforms_.end(), u.begin(), u.end());
}

void ScriptedHost::scriptNormals(const std::vector<double> &z) {
  normals_.insert(normals_.end(), z.begin(), z.end());
}

void ScriptedHost::useGenerator(std::uint64_t seed) {
  generator_ = true;
  state_ = seed * 2862933555777941757ULL + 3037000493ULL;
}

// splitmix64 mapped into (0, 1).
double ScriptedHost::generate() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  // Keeps the top 53 bits. The added half keeps the result above 0 (z >> 11 == 0 gives 0.5 /
  // 2^53), so the logarithm in nextNormal() stays finite.
  return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
}

double ScriptedHost::nextUniform() {
  uniformCalls++;
  events += 'u';
  if (!bracketOpen) drawsOutsideBracket++;
  if (!uniforms_.empty()) {
    double u = uniforms_.front();
    uniforms_.pop_front();
    return u;
  }
  if (generator_) return generate();
  ADD_FAILURE() << "uniform script ran out at call " << uniformCalls;
  // ADD_FAILURE does not stop the test, so the caller still needs a usable value.
  return 0.5;
}

void ScriptedHost::checkMainThread(const char *service) {
  if (std::this_thread::get_id() != mainThread_)
    ADD_FAILURE() << service << " called off the main thread";
}

double ScriptedHost::nextNormal() {
  if (inversion_ && normals_.empty()) {
    // Drawn in its own statement because C++ leaves the evaluation order of arguments open.
    // Returning here leaves normalCalls alone and logs no 'n'.
    const double u1 = nextUniform();
    return tork::host::inversionNormal(u1, nextUniform());
  }
  normalCalls++;
  events += 'n';
  if (!bracketOpen) drawsOutsideBracket++;
  if (!normals_.empty()) {
    double z = normals_.front();
    normals_.pop_front();
    return z;
  }
  // Calls generate() directly, so the normal logs a single 'n' and consumes no scripted uniforms.
  if (generator_) {
    // Box-Muller on two generated uniforms; any normal-looking value will do.
    double u1 = generate(), u2 = generate();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  ADD_FAILURE() << "normal script ran out at call " << normalCalls;
  return 0.0;
}

}  // namespace tork_test

using tork_test::ScriptedHost;

namespace tork {
namespace host {

void acquireGenerator() {
  ScriptedHost &h = ScriptedHost::get();
  h.checkMainThread("acquireGenerator");
  h.getCalls++;
  h.events += 'G';
  if (h.bracketOpen) ADD_FAILURE() << "generator acquired twice without release";
  // A flag, not a depth: after two acquires, one release closes the bracket.
  h.bracketOpen = true;
}

void releaseGenerator() {
  ScriptedHost &h = ScriptedHost::get();
  h.checkMainThread("releaseGenerator");
  h.putCalls++;
  h.events += 'P';
  if (!h.bracketOpen) ADD_FAILURE() << "generator released without acquire";
  h.bracketOpen = false;
}

double uniform() {
  ScriptedHost::get().checkMainThread("uniform");
  return ScriptedHost::get().nextUniform();
}

void uniforms(double *out, std::int64_t count) {
  ScriptedHost::get().checkMainThread("uniforms");
  // Each element goes through nextUniform(), so a count of 3 logs "uuu" just as three single calls
  // would.
  for (std::int64_t k = 0; k < count; k++) out[k] = ScriptedHost::get().nextUniform();
}

double normal() {
  ScriptedHost::get().checkMainThread("normal");
  return ScriptedHost::get().nextNormal();
}

// Any pure map of two uniforms to a normal-looking value serves the tests:
// Box-Muller on the combined uniform and the first one.
double inversionNormal(double u1, double u2) {
  // u1 supplies the leading 27 bits and u2 the rest: 0.5 and 0.5 give (67108864 + 0.5) / 2^27.
  const double u = (static_cast<int>(134217728.0 * u1) + u2) / 134217728.0;
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * u1);
}

void print(const char *format, ...) {
  ScriptedHost::get().checkMainThread("print");
  char buf[4096];
  va_list args;
  va_start(args, format);
  // Text beyond 4095 characters is cut off.
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  ScriptedHost::get().console += buf;
}

void fail(const char *format, ...) {
  ScriptedHost::get().checkMainThread("fail");
  char buf[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  ScriptedHost::get().lastError = buf;
  // The exception copies the text, which therefore outlives buf during unwinding.
  throw tork_test::HostError(buf);
}

bool interruptPending() {
  ScriptedHost &h = ScriptedHost::get();
  h.checkMainThread("interruptPending");
  // With interruptAt 3 only the third check returns true; the default -1 never matches, as the
  // count starts at 0 and rises.
  return ++h.interruptChecks == h.interruptAt;
}

}  // namespace host
}  // namespace tork
