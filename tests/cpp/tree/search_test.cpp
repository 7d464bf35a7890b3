// Randomized split search: the try rules, the order of uniforms
// and the working-response bookkeeping, under both losses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"
#include "tree/fixture.h"

using tork_test::Record;
using tork_test::ScriptedHost;

namespace {

// Four observations, one draw each, no error-prone covariate. The node's
// box is [0, 5] for both covariates, so a uniform u gives the point 5u.
// Covariate 0 = (1, 2, 3, 4) separates the working responses (1, 1, 5, 5)
// at any point in [2, 3); covariate 1 = (1, 3, 2, 4) does not.
struct Case {
  const char *what;
  int maxTries;
  double minChildSize, lambda;
  int nTryCov, nTryPoint;
  std::vector<double> uniforms;  // sampleWOR's first, then the points
  bool found;
  int var;
  double point;
};

const Case kCases[] = {
    {"maxTries 0: each point drawn once and given up", 0, 0, 1, 1, 2, {0.1, 0.5, 0.5}, false, 0, 0},
    {"maxTries 1: a failed first draw is redrawn once and the redraw discarded", 1, 2, 1, 1, 2,
     {0.1, 0.1, 0.5, 0.52}, true, 0, 2.6},
    {"minChildSize 0: every first draw accepted, the better gain wins", 5, 0, 1, 1, 2,
     {0.1, 0.1, 0.5}, true, 0, 2.5},
    {"equal gains keep the first", 5, 2, 1, 1, 2, {0.1, 0.52, 0.5}, true, 0, 2.6},
    {"a NaN gain does not replace a finite one", 5, 0, 0, 1, 2, {0.1, 0.5, 0.99}, true, 0, 2.5},
    {"once best holds a NaN gain nothing replaces it", 5, 0, 0, 1, 2, {0.1, 0.99, 0.5}, true, 0,
     4.95},
    {"nTryCov 0 draws nothing", 5, 2, 1, 0, 2, {}, false, 0, 0},
    {"nTryPoint 0 draws only sampleWOR's uniforms", 5, 2, 1, 2, 0, {0.3, 0.3}, false, 0, 0},
    // covIdx = (1, 0). Covariate 1: reject, reject, accept 2.5; accept 2.75.
    // Covariate 0: reject, accept 2.25 (perfect); accept 2.9 (equal gain).
    {"uniforms in order: sampleWOR, then points, redraws in turn", 5, 2, 0, 2, 2,
     {0.7, 0.3, 0.1, 0.05, 0.5, 0.55, 0.99, 0.45, 0.58}, true, 0, 2.25},
};

}  // namespace

TEST(SplitSearch, TryRulesOrderAndBookkeeping) {
  for (int method : {1, 2}) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(testing::Message() << c.what << " (method " << method << ")");
      Record r(4, 2, 0, 1);
      r.setColumn(0, {1, 2, 3, 4});
      r.setColumn(1, {1, 3, 2, 4});
      r.setResid({1, 1, 5, 5});
      r.d.method = method;
      r.d.maxTries = c.maxTries;
      r.d.minChildSize = c.minChildSize;
      r.d.lambda = c.lambda;
      r.d.nTryCov = c.nTryCov;
      r.d.nTryPoint = c.nTryPoint;
      for (int i = 0; i < 4; i++) r.d.fit[i] = 0.5;
      NodeRec *node = r.node(0);
      node->id = 1;
      node->value = 0.5;
      for (int i = 0; i < 4; i++) node->prob[i] = 1.0;
      for (int j = 0; j < 2; j++) node->lower[j] = 0.0, node->upper[j] = 5.0;
      // best holds an earlier split; it must not leak into an unsplit node.
      SplitRec *best = r.d.bestSplit;
      double *ownLeft = best->leftProb;
      best->gain = 1e300, best->leftValue = 99, best->rightValue = 99;
      for (int i = 0; i < 4; i++) best->leftProb[i] = best->rightProb[i] = 1.0;
      std::vector<double> before(r.d.resid, r.d.resid + 4);

      ScriptedHost &host = ScriptedHost::reset();
      host.scriptUniforms(c.uniforms);
      splitterDriver(node, best, 1, &r.d);

      EXPECT_EQ(host.uniformCalls, static_cast<long>(c.uniforms.size()));
      EXPECT_EQ(host.normalCalls, 0);
      EXPECT_EQ(node->rss, 52.0);  // before the contribution is added back
      EXPECT_EQ(r.d.splitFound, c.found ? 1 : 0);
      EXPECT_EQ(best->leftProb, ownLeft);
      for (int i = 0; i < 4; i++) {
        const double cd = method == 2 ? 0.2501 : 1.0;
        double expected = before[i];
        if (c.found)
          expected = before[i] + 0.5 / cd - (best->leftValue * best->leftProb[i] +
                                             best->rightValue * best->rightProb[i]) / cd;
        if (std::isnan(expected))  // a NaN child value (det 0) spreads into r
          EXPECT_TRUE(std::isnan(r.d.resid[i])) << "observation " << i;
        else
          EXPECT_NEAR(r.d.resid[i], expected, 1e-9) << "observation " << i;
      }
      if (c.found) {
        EXPECT_EQ(best->var, c.var);
        EXPECT_DOUBLE_EQ(best->point, c.point);
        EXPECT_EQ(best->leftSize + best->rightSize, 4.0);
        for (int i = 0; i < 4; i++) {
          EXPECT_EQ(best->leftProb[i] + best->rightProb[i], 1.0);
          EXPECT_EQ(best->leftProb[i], (r.cols[best->var][i] <= best->point) ? 1.0 : 0.0);
        }
      }
    }
  }
}

TEST(SplitSearch, CopySplitCopiesElements) {
  Record r(3, 1, 0, 1);
  double left[] = {0.1, 0.2, 0.3}, right[] = {0.9, 0.8, 0.7};
  SplitRec src = {2.0, 0, 1.5, left, right, -1.0, 1.0, 0.6, 2.4};
  SplitRec *dst = r.d.bestSplit;
  double *ownLeft = dst->leftProb, *ownRight = dst->rightProb;
  copySplit(dst, &src, &r.d);
  EXPECT_EQ(dst->leftProb, ownLeft);
  EXPECT_EQ(dst->rightProb, ownRight);
  EXPECT_EQ(std::vector<double>(ownLeft, ownLeft + 3), std::vector<double>(left, left + 3));
  EXPECT_EQ(std::vector<double>(ownRight, ownRight + 3), std::vector<double>(right, right + 3));
  EXPECT_EQ(dst->gain, 2.0);
  EXPECT_EQ(dst->point, 1.5);
  EXPECT_EQ(dst->leftValue, -1.0);
  EXPECT_EQ(dst->rightValue, 1.0);
  EXPECT_EQ(dst->leftSize, 0.6);
  EXPECT_EQ(dst->rightSize, 2.4);
}
