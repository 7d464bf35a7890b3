// Monte Carlo draws: host consumption order, the draw rule, the default
// model, the prediction set and the TEST variant's messages and layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"
#include "tree/fixture.h"

using tork_test::Record;
using tork_test::ScriptedHost;

TEST(Draws, ConsumptionOrder) {
  struct Case {
    const char *what;
    int n, q, K, M;
    std::string events;
  } cases[] = {
      {"K = 1, q = 0: M uniforms per observation, no normals", 2, 0, 1, 3, "uuuuuu"},
      {"M = 0 consumes nothing", 3, 2, 2, 0, ""},
      {"uniforms of an observation, then q normals per draw", 2, 2, 2, 2, "uunnnnuunnnn"},
  };
  for (const Case &c : cases) {
    Record r(c.n, c.q, c.q, c.M, 2, c.K);
    for (int i = 0; i < c.n; i++)
      for (int k = 0; k < c.K; k++) r.d.compProb[i][k] = 1.0 / c.K;
    ScriptedHost::reset().useGenerator(7);
    sampleMCdata(&r.d);
    EXPECT_EQ(ScriptedHost::get().events, c.events) << c.what;
    ScriptedHost::reset().useGenerator(7);
    sampleMCdataPred(&r.d);
    EXPECT_EQ(ScriptedHost::get().events, c.events) << c.what << " (prediction set)";
  }
}

namespace {

// Two observations, two components, q = 2, M = 2, full (non-triangular)
// factors. Uniforms pick components (1, 0) for observation 0 and (0, 1) for
// observation 1.
const double kProb[] = {0.5, 0.5, 0.5, 0.5};
const double kMean[] = {0, 0, 10, 20, 100, 200, -5, -6};
const double kChol[] = {0.5, -1, 2, 0.25, 1, 2, 3, 4};
const std::vector<double> kUniforms = {0.7, 0.2, 0.3, 0.9};
const std::vector<double> kNormals = {0.5, -1, 2, 4, 1, 1, 0, 1};
// By hand: x = mean + F z.
//   obs 0 draw 0, comp 1: (10 + 0.5 - 2, 20 + 1.5 - 4)     = (8.5, 17.5)
//   obs 0 draw 1, comp 0: (1 - 4, 4 + 1)                    = (-3, 5)
//   obs 1 draw 0, comp 0: (100 + 0.5 - 1, 200 + 2 + 0.25)   = (99.5, 202.25)
//   obs 1 draw 1, comp 1: (-5 + 0 + 2, -6 + 0 + 4)          = (-3, -2)
const std::vector<double> kExpected = {8.5, 17.5, -3, 5, 99.5, 202.25, -3, -2};

void script() {
  ScriptedHost &host = ScriptedHost::reset();
  host.scriptUniforms(kUniforms);
  host.scriptNormals(kNormals);
}

}  // namespace

TEST(Draws, HandComputedFromFlatModel) {
  Record r(2, 2, 2, 2, 2, 2);
  InitializeSampleDensities(2, 2, 2, 2, kProb, kMean, kChol, &r.d);
  script();
  sampleMCdata(&r.d);
  std::vector<double> got;
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++)
      for (int l = 0; l < 2; l++) got.push_back(r.draw(i, j, l));
  EXPECT_EQ(got, kExpected);
  EXPECT_EQ(ScriptedHost::get().uniformsLeft(), 0u);
  EXPECT_EQ(ScriptedHost::get().normalsLeft(), 0u);
}

TEST(Draws, PredictionSetEqualsTrainingSetFromSameScript) {
  Record r(2, 2, 2, 2, 2, 2);
  InitializeSampleDensities(2, 2, 2, 2, kProb, kMean, kChol, &r.d);
  script();
  sampleMCdata(&r.d);
  script();
  sampleMCdataPred(&r.d);
  for (int t = 0; t < 4; t++)
    for (int l = 0; l < 2; l++) EXPECT_EQ(r.d.mcX[t][l], r.d.mcXPred[t][l]) << t << "," << l;
}

TEST(Draws, TestVariantPrintsAndCopiesOut) {
  Record r(2, 2, 2, 2, 2, 2);
  InitializeSampleDensities(2, 2, 2, 2, kProb, kMean, kChol, &r.d);
  script();
  std::vector<double> out(8, -1.0);
  sampleMCdataTEST(&r.d, out.data());
  EXPECT_EQ(ScriptedHost::get().console, " Allocated \n got this far \n");
  // One run of q values per draw, the draws of an observation adjacent.
  EXPECT_EQ(out, kExpected);
  EXPECT_EQ(r.d.mcX[3][1], -2.0);
}

TEST(Draws, DefaultModel) {
  Record r(2, 2, 2, 2, 2, 3);
  for (int t = 0; t < 4; t++) r.d.mcNode[t] = 7;
  InitializeSampleData(&r.d);
  for (int t = 0; t < 4; t++) EXPECT_EQ(r.d.mcNode[t], 1);
  for (int i = 0; i < 2; i++)
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(r.d.compProb[i][k], 1.0);
      for (int l = 0; l < 2; l++) EXPECT_EQ(r.d.compMean[i * 3 + k][l], 0.0);
    }
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(std::vector<double>(r.d.compChol[k], r.d.compChol[k] + 4),
              (std::vector<double>{0.7, 0.0, 0.0, 0.7}));
  // Probabilities adding up to K: every uniform selects component 0.
  ScriptedHost &host = ScriptedHost::reset();
  host.scriptUniforms({0.99, 0.5, 0.999, 0.01});
  host.scriptNormals({1, 2, 3, 4, 5, 6, 7, 8});
  sampleMCdata(&r.d);
  for (int t = 0; t < 4; t++)
    for (int l = 0; l < 2; l++) EXPECT_EQ(r.d.mcX[t][l], 0.7 * (2 * t + l + 1)) << t;
}
