// Vector and index helpers: the edge cases that carry real risk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

using tork_test::ScriptedHost;

namespace {
// Pins down small array helpers at their edges: missing values, signed zeros, zero lengths,
// truncation and the last reachable index. The fill, scale and shift steps work on one allocated
// array in sequence, so later expectations depend on the earlier calls, and the test frees what
// the helpers allocate. Sampling reads scripted uniforms, which fixes the chosen indexes
// beforehand.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// NaN does not equal itself, so a pair of NaNs has to be matched explicitly.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
}  // namespace

TEST(VectorHelpers, ExtremesAndPairs) {
  struct Case {
    const char *what;
    std::vector<double> v;
    double min, max;
  } cases[] = {
      {"single element", {4.0}, 4.0, 4.0},
      {"single NaN", {NaN}, NaN, NaN},
      {"NaN first wins", {NaN, -1.0, 7.0}, NaN, NaN},
      {"NaN later is skipped", {3.0, NaN, -2.0, 9.0}, -2.0, 9.0},
      {"ties keep earlier", {1.0, 1.0, -0.0, 0.0}, -0.0, 1.0},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(same(minD(c.v.data(), static_cast<int>(c.v.size())), c.min)) << c.what;
    EXPECT_TRUE(same(maxD(c.v.data(), static_cast<int>(c.v.size())), c.max)) << c.what;
  }
  // same() cannot tell -0.0 from 0.0, so the sign bit has to show that the earlier one was kept.
  EXPECT_TRUE(std::signbit(minD(std::vector<double>{-0.0, 0.0}.data(), 2)));

  struct Pair {
    double a, b, min, max;
  } pairs[] = {{1, 2, 1, 2}, {2, 1, 1, 2}, {NaN, 1, 1, 1}, {1, NaN, NaN, NaN}, {3, 3, 3, 3}};
  // A comparison with NaN is false and the second argument then wins, so (NaN, 1) gives 1 but (1,
  // NaN) gives NaN.
  for (const Pair &p : pairs) {
    EXPECT_TRUE(same(min2num(p.a, p.b), p.min)) << p.a << " " << p.b;
    EXPECT_TRUE(same(max2num(p.a, p.b), p.max)) << p.a << " " << p.b;
  }
}

TEST(VectorHelpers, FillScaleMeans) {
  // The fill value is cut toward zero: -1.7 becomes -1, not -2.
  int *ints = repI(3, -1.7);
  double *dbl = repD(4, 2.5);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ints[i], -1);
  int *up = repI(2, 2.9);
  EXPECT_EQ(up[0], 2);
  MultByConstD(dbl, 4, 2.0);
  // The shift covers three elements, so 2.5 * 2 - 1 = 4 there, while the fourth stays at 5.
  AddConstD(dbl, 3, -1.0);
  EXPECT_EQ(std::vector<double>(dbl, dbl + 4), (std::vector<double>{4, 4, 4, 5}));
  double copy[4] = {0, 0, 0, 0};
  EquateVectorsD(copy, dbl, 4);
  EXPECT_EQ(std::vector<double>(copy, copy + 4), (std::vector<double>{4, 4, 4, 5}));

  EXPECT_TRUE(std::isnan(mean(dbl, 0)));
  EXPECT_EQ(mean(dbl, 4), 17.0 / 4.0);
  const double x[] = {1.0, 2.0, 4.0}, w[] = {1.0, 0.5, 0.25};
  // The weighted sum is 1 + 1 + 1 = 3 and the weights total 1.75; the last argument is added to
  // that total, so 0.25 makes it 2.
  EXPECT_EQ(meanW(x, 3, w, 0.0), 3.0 / 1.75);
  EXPECT_EQ(meanW(x, 3, w, 0.25), 3.0 / 2.0);
  EXPECT_EQ(meanW(x, 0, w, 2.0), 0.0);
  std::free(ints);
  std::free(up);
  std::free(dbl);
}

// Removal keeps the remaining order: once 2 is taken from 0 to 4, the list is 0 1 3 4 and 0.5 * 4
// picks 3. Moving the last value into the gap would pick 4 instead.
TEST(VectorHelpers, SampleWithoutReplacement) {
  struct Case {
    const char *what;
    int count, n;
    std::vector<double> uniforms;
    std::vector<int> expected;
  } cases[] = {
      {"shifting removal", 5, 3, {0.5, 0.5, 0.1}, {2, 3, 0}},
      {"n = 0 draws nothing", 4, 0, {}, {}},
      {"n = count is a permutation", 4, 4, {0.99, 0.99, 0.0, 0.5}, {3, 2, 0, 1}},
      {"last index reachable", 3, 1, {0.9999999}, {2}},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms(c.uniforms);
    std::vector<int> out(c.n + 1, -5);
    sampleWOR(c.count, c.n, out.data(), nullptr);
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + c.n), c.expected) << c.what;
    EXPECT_EQ(out[c.n], -5) << c.what << ": wrote past n";
    EXPECT_EQ(host.uniformCalls, c.n) << c.what;
    EXPECT_EQ(host.uniformsLeft(), 0u) << c.what;
  }
}
