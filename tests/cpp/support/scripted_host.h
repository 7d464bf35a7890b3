// Scripted stand-in for the host services in the C++ tests. Uniforms and
// normals come from scripts (or, for long runs, from a fixed generator),
// calls are counted, the generator bracket is recorded and console text is
// captured, interrupts can be scripted. host::fail throws
// tork_test::HostError, which unwinds like R's error; a service called off
// the main thread fails the test.
#ifndef TORK_TEST_SCRIPTED_HOST_H
#define TORK_TEST_SCRIPTED_HOST_H

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tork_test {

struct HostError : std::runtime_error {
  explicit HostError(const std::string &msg) : std::runtime_error(msg) {}
};

class ScriptedHost {
 public:
  // Resets scripts, counters and logs; every test fixture starts here.
  static ScriptedHost &reset();
  static ScriptedHost &get();

  // Values served in order; running out fails the current test.
  void scriptUniforms(const std::vector<double> &u);
  void scriptNormals(const std::vector<double> &z);
  // After the scripts run out, serve values from a fixed pseudo-random
  // generator instead of failing (for runs too long to script).
  void useGenerator(std::uint64_t seed);
  // Normals made as R's "Inversion" kind makes them: inversionNormal of two
  // successive uniforms (logged as two 'u'), so a caller that takes the
  // uniforms itself can be compared draw for draw.
  void useInversionNormals() { inversion_ = true; }

  std::size_t uniformsLeft() const { return uniforms_.size(); }
  std::size_t normalsLeft() const { return normals_.size(); }

  long uniformCalls = 0;
  long normalCalls = 0;
  long getCalls = 0;
  long putCalls = 0;
  // Draws made while the bracket was not open.
  long drawsOutsideBracket = 0;
  bool bracketOpen = false;
  // "G" and "P" for the bracket, "u" and "n" for draws, in call order.
  std::string events;
  std::string console;
  std::string lastError;
  // Interrupt checks made; the check numbered interruptAt (1-based) reports
  // an interrupt.
  long interruptChecks = 0;
  long interruptAt = -1;

  double nextUniform();
  double nextNormal();
  // Fails the current test unless called from the thread that reset the host.
  void checkMainThread(const char *service);

 private:
  std::deque<double> uniforms_;
  std::deque<double> normals_;
  bool generator_ = false;
  bool inversion_ = false;
  std::thread::id mainThread_ = std::this_thread::get_id();
  std::uint64_t state_ = 0;
  double generate();
};

}  // namespace tork_test

#endif
