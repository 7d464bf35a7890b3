// Resampling and out-of-bag helpers: worked draws, counts, and which flags
// the scores count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

using tork_test::ScriptedHost;

// Feeds scripted uniforms and normals to the resampling routines and compares their exact output,
// so the expected indexes can be worked out by hand. A uniform u picks slot floor(u * m) of the m
// choices open at that moment. Resetting the host starts its call counters afresh, and these then
// show how many numbers a routine consumed. The out-of-bag scores at the end are deterministic and
// are checked against written-out sums.
TEST(Resampling, BootstrapCounts) {
  ScriptedHost &host = ScriptedHost::reset();
  std::vector<double> counts(3, -1.0);
  bootsample(0, counts.data());
  EXPECT_EQ(counts, std::vector<double>(3, -1.0));
  EXPECT_EQ(host.uniformCalls, 0);

  // Times 5 these give slots 0, 2, 2, 4 and 1, so slot 2 is counted twice and slot 3 stays at 0.
  host.scriptUniforms({0.0001, 0.5, 0.5, 0.99, 0.2});
  counts.assign(5, 9.0);  // must be reset before counting
  bootsample(5, counts.data());
  EXPECT_EQ(counts, (std::vector<double>{1, 1, 2, 0, 1}));

  ScriptedHost::reset();
  host.useGenerator(7);
  counts.assign(1000, 0.0);
  bootsample(1000, counts.data());
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0.0), 1000.0);
  EXPECT_EQ(host.uniformCalls, 1000);
  EXPECT_EQ(host.normalCalls, 0);
}

TEST(Resampling, SampleOneDrawsAmongUntaken) {
  // Slots 1 and 3 are untaken, so u * 2 below 1 gives slot 1, and 0.5 is the smallest u that
  // reaches slot 3.
  const int flags[] = {1, 0, 1, 0};
  struct Case {
    double u;
    int expected;
  } cases[] = {{0.1, 1}, {0.4999, 1}, {0.5, 3}, {0.9, 3}};
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms({c.u});
    EXPECT_EQ(sampleOne(4, 0, flags, 2), c.expected) << c.u;
    EXPECT_EQ(host.uniformCalls, 1);
  }
  // A wrong nTaken: one draw, no slot outside the filled list.
  ScriptedHost &host = ScriptedHost::reset();
  // With nTaken 0 the draw is over four slots and 0.9 lands on the fourth, but just two are
  // untaken; with nTaken 4 there is no slot to choose from.
  host.scriptUniforms({0.9, 0.3});
  EXPECT_EQ(sampleOne(4, 0, flags, 0), -1);
  EXPECT_EQ(sampleOne(4, 0, flags, 4), -1);
  EXPECT_EQ(host.uniformCalls, 2);
}

TEST(Resampling, SubsampleFlags) {
  struct Case {
    const char *what;
    int n;
    std::vector<double> uniforms;
    std::vector<int> flags;
  } cases[] = {
      {"nothing drawn", 0, {}, {1, 1, 1, 1, 1}},
      {"two drawn (2, then 0 from 0 1 3 4)", 2, {0.5, 0.1}, {0, 1, 0, 1, 1}},
      {"everything drawn", 5, {0.9, 0.9, 0.9, 0.9, 0.9}, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms(c.uniforms);
    // A drawn observation ends with flag 0 and one left out with 1, so a leftover 7 exposes an
    // entry that was not written.
    std::vector<int> flags(5, 7);
    int seed = 0;
    sampleBAG(5, c.n, 0, flags.data(), &seed);
    EXPECT_EQ(flags, c.flags) << c.what;
    EXPECT_EQ(host.uniformCalls, c.n) << c.what;
  }
}

TEST(Resampling, NormalVector) {
  ScriptedHost &host = ScriptedHost::reset();
  host.scriptNormals({1.5, -2.0, 0.25});
  // The caller owns the array and releases it with free, also for length 0, where the pointer must
  // still be non-null.
  double *z = gaussRanVec(3);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::vector<double>(z, z + 3), (std::vector<double>{1.5, -2.0, 0.25}));
  std::free(z);
  z = gaussRanVec(0);
  EXPECT_NE(z, nullptr);
  std::free(z);
  EXPECT_EQ(host.normalCalls, 3);
  EXPECT_EQ(host.uniformCalls, 0);
}

TEST(Resampling, OutOfBagScores) {
  // Only flags equal to 1 count; none gives 0/0.
  const std::vector<int> noneOut = {0, 2, -1};
  const std::vector<double> a = {0.2, 0.4, 0.6}, b = {0.3, 0.3, 0.3}, y = {1, 0, 1};
  EXPECT_TRUE(std::isnan(computeOOBerror(3, 0, noneOut.data(), a.data(), b.data(), y.data())));
  EXPECT_TRUE(std::isnan(computeChangeOOBerror(3, 0, noneOut.data(), a.data(), b.data())));
  EXPECT_TRUE(std::isnan(computeOOBerror(0, 0, nullptr, nullptr, nullptr, nullptr)));
  EXPECT_TRUE(std::isnan(computeChangeOOBerror(0, 0, nullptr, nullptr, nullptr)));

  const std::vector<int> flags = {1, 0, 1};
  // The same probabilities on both sides cancel term by term, so the score is exactly 0.
  EXPECT_EQ(computeOOBerror(3, 0, flags.data(), a.data(), a.data(), y.data()), 0.0);

  // Certain probabilities stay finite through the added 0.0001.
  const double p1[] = {1.0}, p0[] = {0.0}, y1[] = {1.0};
  const int one[] = {1};
  // The score takes the log for the first probabilities minus the log for the second, so it is
  // positive when the first fit y better.
  double certain = computeOOBerror(1, 0, one, p1, p0, y1);
  EXPECT_DOUBLE_EQ(certain, std::log(1.0001) - std::log(0.0001));

  // Observations 0 and 2 only, averaged over two.
  double expected = ((std::log(0.2001) - std::log(0.3001)) * 1 +
                     (std::log(0.8001) - std::log(0.7001)) * 0 +
                     (std::log(0.6001) - std::log(0.3001)) * 1 +
                     (std::log(0.4001) - std::log(0.7001)) * 0) /
                    2;
  EXPECT_NEAR(computeOOBerror(3, 0, flags.data(), a.data(), b.data(), y.data()), expected,
              1e-15);
  const double r0[] = {3.0, 100.0, -1.0}, zero[] = {0.0, 0.0, 0.0};
  // The result is the mean of the second residuals squared minus the first squared: (9 + 1) / 2 =
  // 5. The 100 is skipped by its 0 flag, and swapping the arguments flips the sign.
  EXPECT_EQ(computeChangeOOBerror(3, 0, flags.data(), zero, r0), 5.0);
  EXPECT_EQ(computeChangeOOBerror(3, 0, flags.data(), r0, zero), -5.0);
}
