// Component selection: boundaries, unnormalised probabilities, one uniform
// per draw.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

using tork_test::ScriptedHost;

TEST(ComponentSelection, BoundaryRule) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  // Running sums decide the outcome. For {0.5, -0.6, 0.5} they are 0.5, -0.1 and 0.4: a uniform of
  // 0.7 exceeds them all and falls to the last component, while 0.2 stops at the first. With a
  // leading NaN each sum is NaN, no comparison holds, and the last index is expected.
  struct Case {
    const char *what;
    std::vector<double> prob;
    std::vector<double> uniforms;
    std::vector<int> expected;
  } cases[] = {
      {"on a running sum goes to the lower component", {0.5, 0.3, 0.2}, {0.5, 0.8, 0.5000001}, {0, 1, 1}},
      {"last component takes the rest", {0.5, 0.3, 0.1}, {0.85, 0.95, 0.79}, {2, 2, 1}},
      {"mass beyond 1 hides later components", {0.7, 0.6, 0.2}, {0.69, 0.71, 0.999}, {0, 1, 1}},
      {"one component", {0.3}, {0.1, 0.9}, {0, 0}},
      {"negative probability", {0.5, -0.6, 0.5}, {0.7, 0.2}, {2, 0}},
      {"NaN stays inside the table", {NaN, 0.5, 0.5}, {0.3}, {2}},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms(c.uniforms);
    // -1 is no component index, so a draw left unwritten cannot match an expected value.
    std::vector<int> out(c.uniforms.size(), -1);
    sample(static_cast<int>(out.size()), static_cast<int>(c.prob.size()), c.prob.data(),
           out.data(), nullptr);
    EXPECT_EQ(out, c.expected) << c.what;
    // One uniform per draw holds for odd probabilities too; otherwise later draws would shift
    // along the host's stream.
    EXPECT_EQ(host.uniformCalls, static_cast<long>(c.uniforms.size())) << c.what;
    EXPECT_EQ(host.normalCalls, 0) << c.what;
  }
}

TEST(ComponentSelection, NoDrawsNoUniforms) {
  ScriptedHost &host = ScriptedHost::reset();
  const double prob[] = {1.0};
  int out = -1;
  sample(0, 1, prob, &out, nullptr);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(host.uniformCalls, 0);
}
