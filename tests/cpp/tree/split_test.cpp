// Split evaluation on a three-observation fixture checked by
// hand under both losses, and the edge rules: tie and NaN, error-free
// covariates, shrinkage toward the parent, det 0.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"
#include "tree/fixture.h"

using tork_test::Record;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Covariate 0 is error-prone (two draws each), covariate 1 observed.
// At point 0.5 on covariate 0: obs 0 (0.2, 0.6) splits evenly, obs 1
// (0.5, 0.3) goes left (a draw on the point goes left), obs 2 (0.8, NaN)
// goes right (NaN goes right). So L = (0.5, 1, 0), R = (0.5, 0, 1).
struct Fixture {
  Record r{3, 2, 1, 2};
  SplitRec cand = {};
  NodeRec *node;
  Fixture() {
    const double draws[3][2] = {{0.2, 0.6}, {0.5, 0.3}, {0.8, NaN}};
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 2; j++) r.draw(i, j, 0) = draws[i][j];
    r.setWeights({1, 2, 3});
    r.setResid({1, 2, 4});
    r.d.lambda = 1.0;
    node = r.node(0);
    node->id = 1;
    node->value = 1.0;
    node->rss = 30.0;
    cand.leftProb = r.d.leftProbWork;
    cand.rightProb = r.d.rightProbWork;
  }
  void evaluate(int method, double point, int var) {
    cand.var = var;
    cand.point = point;
    if (method == 2)
      splitPoint_binary(point, var, node, r.d.resid, &cand, 1, &r.d);
    else
      splitPointLS(point, var, node, r.d.resid, &cand, 1, &r.d);
  }
  std::vector<double> left() const { return {cand.leftProb, cand.leftProb + 3}; }
  std::vector<double> right() const { return {cand.rightProb, cand.rightProb + 3}; }
};

}  // namespace

TEST(SplitEvaluation, HandCheckedUnderBothMethods) {
  // Method 1 by hand: Saa 2.25, Sbb 3.25, Sab 0.25, Sar 4.5, Sbr 12.5;
  // det = 3.25 * 4.25 - 0.0625 = 13.75; thetaL = (4.25 * 5.5 - 0.25 * 13.5)
  // / 13.75 = 16/11; thetaR = (3.25 * 13.5 - 0.25 * 5.5) / 13.75 = 34/11;
  // residuals (-14, 6, 10)/11 give sum w e^2 = 568/121.
  // Method 2 with fit 0.5 is method 1 with every membership divided by
  // c = 0.2501: the sums scale by 1/c^2 (Saa, Sbb, Sab) and 1/c (Sar, Sbr).
  const double c = 0.2501;
  struct Case {
    int method;
    double leftValue, rightValue, gain, leftSize, rightSize;
  } cases[2];
  cases[0] = {1, 16.0 / 11, 34.0 / 11, 30.0 - 568.0 / 121, 2.5, 3.5};
  {
    const double Saa = 2.25 / (c * c), Sbb = 3.25 / (c * c), Sab = 0.25 / (c * c);
    const double Sar = 4.5 / c + 1, Sbr = 12.5 / c + 1;  // + lambda * v
    const double det = (Saa + 1) * (Sbb + 1) - Sab * Sab;
    const double tL = ((Sbb + 1) * Sar - Sab * Sbr) / det;
    const double tR = ((Saa + 1) * Sbr - Sab * Sar) / det;
    const double e0 = 1 - 0.5 / c * tL - 0.5 / c * tR, e1 = 2 - tL / c, e2 = 4 - tR / c;
    cases[1] = {2, tL, tR, 30.0 - (e0 * e0 + 2 * e1 * e1 + 3 * e2 * e2), 1.5, 1.5};
  }
  for (const Case &k : cases) {
    Fixture f;
    f.r.d.method = k.method;
    for (int i = 0; i < 3; i++) f.r.d.fit[i] = 0.5;
    f.evaluate(k.method, 0.5, 0);
    EXPECT_EQ(f.left(), (std::vector<double>{0.5, 1, 0})) << k.method;
    EXPECT_EQ(f.right(), (std::vector<double>{0.5, 0, 1})) << k.method;
    EXPECT_NEAR(f.cand.leftValue, k.leftValue, 1e-12 * std::fabs(k.leftValue)) << k.method;
    EXPECT_NEAR(f.cand.rightValue, k.rightValue, 1e-12 * std::fabs(k.rightValue)) << k.method;
    EXPECT_NEAR(f.cand.gain, k.gain, 1e-10) << k.method;
    // Weighted sizes under method 1, unweighted under method 2.
    EXPECT_EQ(f.cand.leftSize, k.leftSize) << k.method;
    EXPECT_EQ(f.cand.rightSize, k.rightSize) << k.method;
    // The evaluation leaves the node and the working response alone.
    EXPECT_EQ(f.r.d.resid[2], 4.0);
    EXPECT_EQ(f.node->rss, 30.0);
  }
}

TEST(SplitEvaluation, AllMassOnOneSide) {
  // Covariate 1 is observed; point 5 sends everything left: Saa = sum w = 6,
  // Sar = sum w r = 17, the right side is empty.
  struct Case {
    const char *what;
    double lambda;
    double leftValue, rightValue;  // NaN: expect not a number
  } cases[] = {
      {"lambda > 0 shrinks toward the parent value", 1.0, 18.0 / 7, 1.0},
      {"lambda 0 gives det 0 and NaN values", 0.0, NaN, NaN},
  };
  for (const Case &c : cases) {
    Fixture f;
    f.r.setColumn(1, {0.1, 0.2, 0.3});
    f.r.d.lambda = c.lambda;
    f.evaluate(1, 5.0, 1);
    if (std::isnan(c.leftValue)) {
      EXPECT_TRUE(std::isnan(f.cand.leftValue)) << c.what;
      EXPECT_TRUE(std::isnan(f.cand.rightValue)) << c.what;
      EXPECT_TRUE(std::isnan(f.cand.gain)) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(f.cand.leftValue, c.leftValue) << c.what;
      EXPECT_DOUBLE_EQ(f.cand.rightValue, c.rightValue) << c.what;
    }
    EXPECT_EQ(f.cand.leftSize, 6.0) << c.what;
    EXPECT_EQ(f.cand.rightSize, 0.0) << c.what;
  }
}

TEST(SplitEvaluation, ErrorFreeCovariateUsesObservedColumn) {
  // Node 2 holds one draw of obs 0, both of obs 1 and none of obs 2. The
  // observed value decides for every draw of an observation: 0.5 is on the
  // point (left), 0.7 is right, and obs 2's NaN would go right.
  Fixture f;
  f.r.setColumn(1, {0.5, 0.7, NaN});
  f.node->id = 2;
  const int labels[3][2] = {{2, 3}, {2, 2}, {3, 3}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 2; j++) f.r.label(i, j) = labels[i][j];
  f.evaluate(1, 0.5, 1);
  EXPECT_EQ(f.left(), (std::vector<double>{0.5, 0, 0}));
  EXPECT_EQ(f.right(), (std::vector<double>{0, 1, 0}));
}

TEST(SplitEvaluation, NoObservationInBagGivesParentValue) {
  Fixture f;
  for (int i = 0; i < 3; i++) f.r.d.inBag[i] = 1;
  f.evaluate(1, 0.5, 0);
  // Memberships are still computed for every observation.
  EXPECT_EQ(f.left(), (std::vector<double>{0.5, 1, 0}));
  EXPECT_EQ(f.cand.leftValue, 1.0);
  EXPECT_EQ(f.cand.rightValue, 1.0);
  EXPECT_EQ(f.cand.gain, 30.0);
}

TEST(SplitEvaluation, UnpenalizedVariantDividesByLambda) {
  // det0 = 2.25 * 3.25 - 0.0625 = 7.25; brackets 11.5 and 27; lambda 2.
  Fixture f;
  f.r.d.lambda = 2.0;
  f.evaluate(1, 0.5, 0);
  computeThetaLS_2(0.5, 0, f.node, f.r.d.resid, &f.cand, &f.r.d);
  EXPECT_DOUBLE_EQ(f.cand.leftValue, 23.0 / 29);
  EXPECT_DOUBLE_EQ(f.cand.rightValue, 54.0 / 29);
}
