// Training entry: argument rejection, generator use, the constant first
// tree, saves, the table rows of grown trees and the fitted-value update.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/scripted_host.h"
#include "tork.h"

using tork_test::HostError;
using tork_test::ScriptedHost;

namespace {

// Markers for outputs not yet written. They differ from -99 and -70, which the table itself
// stores, so a written leaf cannot pass for an untouched row.
constexpr int kIntUnset = -12345;
constexpr double kRealUnset = -12345.5;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// All 31 arguments of one training call, with a small valid default: six
// observations, covariate 0 error-prone, two mixture components.
struct TrainCall {
  // nCov counts all covariates and nErrCov the leading ones among them that are error-prone, so
  // here column 0 is drawn and column 1 is taken as observed.
  int nObs = 6, nCov = 2, nErrCov = 1, nTrees = 1, maxDepth = 3, nTryCov = 2;
  int minSplitSize = 2, minChildSize = 1, nTryPoint = 2, method = 1, freshDraws = 0;
  int nMC = 2, nComp = 2, maxTries = 10, seed = 7;
  double lambda = 0.0;
  std::vector<double> y = {0.1, 0.4, 0.35, 0.9, 0.8, 0.95};
  std::vector<double> x = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0,   // error-prone column
                           1.0, 0.0, 1.0, 0.0, 1.0, 0.0};  // observed column
  std::vector<double> w = {1.0, 2.0, 1.0, 0.5, 1.0, 1.5};
  // One value per observation and component, 6 * 2 = 12. compMean has a further factor nErrCov,
  // and compChol holds nErrCov * nErrCov values for each component.
  std::vector<double> compProb = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5,
                                  0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  std::vector<double> compMean = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5,
                                  0.6, 0.7, 0.8, 0.9, 1.0, 1.1};
  std::vector<double> compChol = {0.1, 0.2};
  // No iteration has number -1, so by default nothing is saved.
  std::vector<int> saveIter = {-1};
  // Outputs, sized by prepare() and filled with markers.
  int entryMark = kIntUnset, rowStride = kIntUnset;
  std::vector<int> nodeInt, treeStart, treeEnd;
  std::vector<double> nodeReal, savedFit;
  int ignored = kIntUnset;

  // The integer table has 5 columns and the real one 4, each of the given number of rows. Some
  // tests pass a zero or negative nTrees or nObs, so those sizes fall back to 1. One more save
  // slot than asked for is allocated, which lets a test see that the slot after the last save
  // stayed untouched.
  void prepare(int rows, int saves) {
    nodeInt.assign(5 * rows, kIntUnset);
    nodeReal.assign(4 * rows, kRealUnset);
    treeStart.assign(nTrees > 0 ? nTrees : 1, kIntUnset);
    treeEnd.assign(nTrees > 0 ? nTrees : 1, kIntUnset);
    savedFit.assign(static_cast<std::size_t>(nObs > 0 ? nObs : 1) * (saves + 1), kRealUnset);
  }
  // A tree of depth D takes up to 2^D - 1 rows, so depth 3 with two trees needs 14. This must run
  // after a test has changed nTrees, maxDepth or saveIter, since the sizes are read here.
  void prepare() { prepare(((1 << maxDepth) - 1) * nTrees, static_cast<int>(saveIter.size())); }

  void run() {
    torkLWC(y.data(), x.data(), w.data(), &nObs, &nCov, &nErrCov, &nTrees, &lambda, &maxDepth,
            &nTryCov, &minSplitSize, &minChildSize, &nTryPoint, &method, &freshDraws, &nMC,
            &nComp, compProb.data(), compMean.data(), compChol.data(), &entryMark,
            nodeInt.data(), nodeReal.data(), treeStart.data(), treeEnd.data(), &rowStride,
            &ignored, saveIter.data(), savedFit.data(), &maxTries, &seed);
  }

  // The tables are column-major with rowStride rows per column, and rowStride is itself an output,
  // so this is usable only after run(). Column 0 is the node id, 1 the parent's id, 2 and 3 the
  // rows of the left and right child, and 4 the split covariate or a negative marker.
  int col(int c, int row) const { return nodeInt[c * rowStride + row]; }
  // Column 0 is the split point, 1 the node's value and 3 its size.
  double real(int c, int row) const { return nodeReal[c * rowStride + row]; }
  // The slot is the position in saveIter, not the iteration number.
  const double *saved(int s) const { return savedFit.data() + s * nObs; }

  // Looks at each output, scalars included, so a call that writes before it rejects its arguments
  // is caught even if it writes only a mark.
  bool outputsUntouched() const {
    auto allInt = [](const std::vector<int> &v) {
      for (int e : v)
        if (e != kIntUnset) return false;
      return true;
    };
    auto allReal = [](const std::vector<double> &v) {
      for (double e : v)
        if (e != kRealUnset) return false;
      return true;
    };
    return entryMark == kIntUnset && rowStride == kIntUnset && ignored == kIntUnset &&
           allInt(nodeInt) && allInt(treeStart) && allInt(treeEnd) && allReal(nodeReal) &&
           allReal(savedFit);
  }
};

// The events of one full set of draws: per observation nMC uniforms, then
// nMC * nErrCov normals.
std::string drawSet(const TrainCall &c) {
  // With the defaults one observation gives "uunn", and the whole set repeats that six times. With
  // no error-prone covariate only the uniforms remain.
  std::string one = std::string(c.nMC, 'u') + std::string(c.nMC * c.nErrCov, 'n');
  std::string all;
  for (int i = 0; i < c.nObs; i++) all += one;
  return all;
}

std::string repeat(const std::string &s, int times) {
  std::string out;
  for (int k = 0; k < times; k++) out += s;
  return out;
}

// With the default data this is 3.925 / 7, about 0.5607. Tests compare it with the table exactly,
// so the order of the additions matters as well as the formula.
double weightedMean(const TrainCall &c) {
  double num = 0.0, den = 0.0;
  for (int i = 0; i < c.nObs; i++) {
    num += c.w[i] * c.y[i];
    den += c.w[i];
  }
  return num / (den + 0.0);
}

// The table's prediction for one covariate vector, walked independently of
// the library's readers.
double tablePredict(const TrainCall &c, int row, const std::vector<double> &xi) {
  // Leaves carry -70 or -99, so anything from -10 up is read as a split.
  while (c.col(4, row) >= -10) {
    const int var = c.col(4, row);
    // A value equal to the split point goes left, as 0.5 does at a split at 0.5.
    row = c.real(0, row) >= xi[var] ? c.col(2, row) : c.col(3, row);
  }
  return c.real(1, row);
}

}  // namespace

TEST(TrainArgs, RejectedCallsDrawAndWriteNothing) {
  // arg is the name that must appear in the error message. Several cases are about products
  // passing the largest int, 2147483647: maxDepth 20 with 3000 trees asks for 1048575 * 3000 rows,
  // and maxDepth 29 has a row count that fits but five columns of it do not. In the nErrCov case
  // with 300000000 draws, six observations still fit and the factor 2 goes over.
  struct Case {
    const char *arg;
    std::function<void(TrainCall &)> spoil;
  } cases[] = {
      {"nObs", [](TrainCall &c) { c.nObs = 0; }},
      {"nCov", [](TrainCall &c) { c.nCov = -1; }},
      {"nErrCov", [](TrainCall &c) { c.nErrCov = -1; }},
      {"nErrCov", [](TrainCall &c) { c.nErrCov = 3; }},
      {"nTryCov", [](TrainCall &c) { c.nTryCov = 3; }},
      {"nTryCov", [](TrainCall &c) { c.nTryCov = -1; }},
      {"maxDepth", [](TrainCall &c) { c.maxDepth = 1; }},
      {"maxDepth", [](TrainCall &c) { c.maxDepth = 0; }},
      {"maxDepth", [](TrainCall &c) { c.maxDepth = 30; }},
      {"maxDepth", [](TrainCall &c) { c.maxDepth = std::numeric_limits<int>::max(); c.nTrees = 0; }},
      {"rowStride", [](TrainCall &c) { c.nTrees = std::numeric_limits<int>::min(); }},
      {"method", [](TrainCall &c) { c.method = 0; }},
      {"method", [](TrainCall &c) { c.method = 3; }},
      {"freshDraws", [](TrainCall &c) { c.freshDraws = 2; }},
      {"freshDraws", [](TrainCall &c) { c.freshDraws = -1; }},
      {"nMC", [](TrainCall &c) { c.nMC = 0; }},
      {"nComp", [](TrainCall &c) { c.nComp = 0; }},
      {"rowStride", [](TrainCall &c) { c.maxDepth = 20; c.nTrees = 3000; }},
      {"nodeInt", [](TrainCall &c) { c.maxDepth = 29; }},
      {"xObs", [](TrainCall &c) { c.nCov = 400000000; }},
      {"nMC", [](TrainCall &c) { c.nMC = 1 << 30; }},
      {"nErrCov", [](TrainCall &c) { c.nMC = 300000000; c.nErrCov = 2; }},
      {"compProb", [](TrainCall &c) { c.nComp = 400000000; }},
      {"compMean", [](TrainCall &c) { c.nComp = 300000000; c.nErrCov = 2; }},
      {"compChol",
       [](TrainCall &c) { c.nObs = 1; c.nComp = 1000; c.nCov = c.nErrCov = 50000; }},
      {"compProb", [](TrainCall &c) { c.compProb[7] = kNaN; }},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    TrainCall call;
    c.spoil(call);
    // The sizes are fixed because the computed ones would use the spoiled values, for instance a
    // shift by the largest int. The buffers are therefore far smaller than the arguments claim,
    // and rejection has to come before anything is read at the claimed size.
    call.prepare(16, 1);
    try {
      call.run();
      ADD_FAILURE() << c.arg << ": call was not rejected";
    } catch (const HostError &e) {
      // The message has to name both the entry and the argument at fault, so a rejection for some
      // other reason does not pass.
      const std::string msg = e.what();
      EXPECT_NE(msg.find("torkLWC"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.arg), std::string::npos) << c.arg << ": " << msg;
    }
    // Even the fetch of the generator state, logged as G, must not have happened.
    EXPECT_EQ(host.events, "") << c.arg;
    EXPECT_TRUE(call.outputsUntouched()) << c.arg;
  }
}

TEST(TrainArgs, OddValuesInsideThePreconditionsRun) {
  // nTrees 0, nTryCov 0, maxTries 0, lambda 0, negative and unnormalised
  // probabilities and an INT_MIN seed are all accepted.
  struct Case {
    const char *what;
    std::function<void(TrainCall &)> change;
  } cases[] = {
      {"nTrees 0", [](TrainCall &c) { c.nTrees = 0; }},
      {"nTryCov 0", [](TrainCall &c) { c.nTryCov = 0; c.nTrees = 2; }},
      {"maxTries 0", [](TrainCall &c) { c.maxTries = 0; c.nTrees = 2; }},
      {"odd probabilities", [](TrainCall &c) { c.compProb[0] = -0.5; c.compProb[3] = 3.0; }},
      {"seed NA", [](TrainCall &c) { c.seed = std::numeric_limits<int>::min(); }},
      {"no error-prone covariates", [](TrainCall &c) { c.nErrCov = 0; c.nTrees = 2; }},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    host.useGenerator(3);
    TrainCall call;
    c.change(call);
    // Sizes are taken after the change, so the cases with two trees get room for both.
    call.prepare();
    EXPECT_NO_THROW(call.run()) << c.what;
    EXPECT_EQ(call.entryMark, 87) << c.what;
    // The generator state is fetched once and handed back once, however many trees are grown.
    EXPECT_EQ(host.getCalls, 1) << c.what;
    EXPECT_EQ(host.putCalls, 1) << c.what;
  }
}

TEST(Train, NoTreesStillMakesTheFirstDraws) {
  // A negative tree count runs no iteration either; its stride is negative.
  for (int nTrees : {0, -2}) {
    ScriptedHost &host = ScriptedHost::reset();
    host.useGenerator(11);
    TrainCall call;
    call.nTrees = nTrees;
    call.saveIter.clear();  // never read
    // Sizes are given by hand because the computed row count would be negative for -2 trees.
    call.prepare(4, 0);
    call.run();
    EXPECT_EQ(call.entryMark, 87);
    // For -2 trees the stride is 7 * -2 = -14, so col() and real() must not be used here.
    EXPECT_EQ(call.rowStride, 7 * nTrees);
    EXPECT_EQ(host.events, "G" + drawSet(call) + "P");
    // These two are the only outputs such a call writes; putting their markers back lets one check
    // cover all the others.
    call.entryMark = kIntUnset;
    call.rowStride = kIntUnset;
    EXPECT_TRUE(call.outputsUntouched()) << nTrees;
  }
}

TEST(Train, ConstantFirstTree) {
  struct Case {
    const char *what;
    int method, freshDraws;
    std::vector<double> y;
    // Given explicitly where the weighted mean is 1 or 0 and the fit is moved inside the limits.
    double expectedFit;  // NaN: the averaged weighted mean
  } cases[] = {
      {"squared error", 1, 0, {0.1, 0.4, 0.35, 0.9, 0.8, 0.95}, kNaN},
      {"squared error, fresh draws", 1, 1, {-3.0, 4.0, 0.5, 2.0, 7.0, -1.0}, kNaN},
      {"binary inside the clamp", 2, 0, {0, 1, 0, 1, 1, 0}, kNaN},
      {"binary, all ones", 2, 0, {1, 1, 1, 1, 1, 1}, 0.9999},
      {"binary, all zeros", 2, 1, {0, 0, 0, 0, 0, 0}, 0.0001},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    host.useGenerator(5);
    TrainCall call;
    call.method = c.method;
    call.freshDraws = c.freshDraws;
    call.y = c.y;
    call.nMC = 3;
    call.saveIter = {0};  // a single element: nothing beyond it is read
    call.prepare();
    call.run();
    const double v = weightedMean(call);
    double expected = c.expectedFit;
    if (std::isnan(expected)) {
      double s = 0.0;
      // Adds the leaf value once per draw and then divides, since that rounding need not give back
      // v exactly. The final + 0.0 stands for the initial fit.
      for (int m = 0; m < call.nMC; m++) s += v;
      expected = s / 3.0 + 0.0;
    }
    EXPECT_EQ(call.rowStride, 7) << c.what;
    EXPECT_EQ(call.treeStart[0], 0) << c.what;
    // treeEnd is the last row of the tree, not one past it, so a single-row tree starts and ends
    // on the same row.
    EXPECT_EQ(call.treeEnd[0], 0) << c.what;
    EXPECT_EQ((std::vector<int>{call.col(0, 0), call.col(1, 0), call.col(2, 0), call.col(3, 0),
                                call.col(4, 0)}),
              (std::vector<int>{1, -99, -99, -99, -99}))
        << c.what;
    EXPECT_EQ(call.real(0, 0), -99.0) << c.what;
    // The table keeps the unclamped value: with all ones the leaf says 1 while the saved fit says
    // 0.9999.
    EXPECT_EQ(call.real(1, 0), v) << c.what;
    // The size counts observations and not their weights, which sum to 7.
    EXPECT_EQ(call.real(3, 0), 6.0) << c.what;
    for (int i = 0; i < call.nObs; i++) EXPECT_EQ(call.saved(0)[i], expected) << c.what;
    for (int i = 0; i < call.nObs; i++) EXPECT_EQ(call.saved(1)[i], kRealUnset) << c.what;
    for (int row = 1; row < call.rowStride; row++)
      EXPECT_EQ(call.col(0, row), kIntUnset) << c.what << " row " << row;
    // One iteration uses two sets, the initial one and its redraw, and a third when fresh draws
    // are on.
    EXPECT_EQ(host.events, "G" + repeat(drawSet(call), 2 + c.freshDraws) + "P") << c.what;
  }
}

TEST(Train, DrawOrderAndBracket) {
  // With no covariate to try the search draws nothing, so the log is the
  // draw sets alone: step 9, then per iteration the redraw and, with fresh
  // draws, the second set (iteration 0 included).
  for (int fresh : {0, 1}) {
    ScriptedHost &host = ScriptedHost::reset();
    host.useGenerator(9);
    TrainCall call;
    call.nTryCov = 0;
    call.nTrees = 3;
    call.freshDraws = fresh;
    call.prepare();
    call.run();
    // Three iterations give 1 + 3 = 4 sets without fresh draws and 1 + 6 = 7 with them.
    EXPECT_EQ(host.events, "G" + repeat(drawSet(call), 1 + 3 * (1 + fresh)) + "P") << fresh;
    // Unsplit roots: one row each, marked -70 with parentId 0.
    EXPECT_EQ(call.treeStart, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(call.treeEnd, (std::vector<int>{0, 1, 2}));
    // Row 0 is left out because it belongs to the constant first tree, which is marked -99 instead
    // of -70.
    for (int row : {1, 2}) {
      EXPECT_EQ(call.col(4, row), -70);
      EXPECT_EQ(call.col(1, row), 0);
    }
  }
  // A real search: every draw still inside the one bracket.
  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(9);
  TrainCall call;
  call.nTrees = 6;
  call.freshDraws = 1;
  call.prepare();
  call.run();
  EXPECT_EQ(host.getCalls, 1);
  EXPECT_EQ(host.putCalls, 1);
  EXPECT_EQ(host.drawsOutsideBracket, 0);
  EXPECT_EQ(host.events.front(), 'G');
  EXPECT_EQ(host.events.back(), 'P');
}

TEST(Train, InterruptReleasesHandsTheGeneratorBackThenErrs) {
  // Interrupted before iteration 2: two iterations' draws, then the state
  // goes back and the call fails; the sanitizer run sees no leak.
  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(9);
  // Each iteration asks once before it starts, so the third check belongs to iteration 2.
  host.interruptAt = 3;
  TrainCall call;
  call.nTryCov = 0;
  call.nTrees = 5;
  call.prepare();
  EXPECT_THROW(call.run(), HostError);
  EXPECT_NE(host.lastError.find("interrupted"), std::string::npos) << host.lastError;
  // The initial set and the redraws of iterations 0 and 1 are logged, and the closing P shows that
  // the state was handed back although the call failed.
  EXPECT_EQ(host.events, "G" + repeat(drawSet(call), 1 + 2) + "P");
  EXPECT_FALSE(host.bracketOpen);
  EXPECT_EQ(host.interruptChecks, 3);
}

TEST(Train, SearchThatNeverAcceptsStillAnswersAnInterrupt) {
  // No point can meet the child size and maxTries is unbounded: only the
  // search's own interrupt check ends the call.
  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(9);
  host.interruptAt = 3;  // iterations 0 and 1 ask first
  TrainCall call;
  call.nTrees = 2;
  // With six observations no child can reach this size, so each candidate split is refused.
  call.minChildSize = 1000;
  // The retry limit is out of reach in practice. If the search did not ask for interrupts itself,
  // this test would hang rather than fail.
  call.maxTries = std::numeric_limits<int>::max();
  call.prepare();
  EXPECT_THROW(call.run(), HostError);
  EXPECT_NE(host.lastError.find("torkLWC: interrupted"), std::string::npos) << host.lastError;
  EXPECT_FALSE(host.bracketOpen);
  EXPECT_EQ(host.putCalls, 1);
  EXPECT_EQ(host.interruptChecks, 3);
}

TEST(Train, FreshDrawsChangeTheLaterTrees) {
  std::vector<double> points[2];
  for (int fresh : {0, 1}) {
    // Both runs start from the same seed, so any difference in the trees comes from the extra draw
    // sets.
    ScriptedHost::reset().useGenerator(21);
    TrainCall call;
    call.nTrees = 3;
    call.freshDraws = fresh;
    call.prepare();
    call.run();
    // treeEnd[2] is the last row in use, so the comparison covers the split points of all three
    // trees and no unused rows.
    for (int row = 0; row <= call.treeEnd[2]; row++) points[fresh].push_back(call.real(0, row));
  }
  // The first tree is a leaf in both runs and its split point is the marker -99, so the runs can
  // only part from the second tree on.
  EXPECT_EQ(points[0][0], points[1][0]);  // the constant tree
  EXPECT_NE(points[0], points[1]);
}

TEST(Train, SavesOnlyMatchedIterations) {
  // Each call restarts the generator from the same seed, so the two fits are the same run with
  // different save lists and their saves can be compared exactly.
  auto fitWith = [](std::vector<int> saveIter) {
    ScriptedHost::reset().useGenerator(33);
    TrainCall call;
    call.nTrees = 4;
    call.saveIter = saveIter;
    call.prepare();
    call.run();
    return call;
  };
  TrainCall all = fitWith({0, 1, 2, 3});
  // {2, 1, 5}: iteration 2 is saved, then 1 never matches and 5 is never
  // reached (the sanitizer run would catch a read past element 1).
  TrainCall some = fitWith({2, 1, 5});
  for (int i = 0; i < all.nObs; i++) {
    // Saves fill the slots in list order: iteration 2 goes to slot 0 here and to slot 2 in the
    // full list. The list is matched strictly in turn, so once it waits for 1 after iteration 2
    // has passed, nothing more is saved.
    EXPECT_EQ(some.saved(0)[i], all.saved(2)[i]) << i;
    EXPECT_EQ(some.saved(1)[i], kRealUnset) << i;
  }
  // If the fit no longer moved between iterations, the comparison above would hold even for a save
  // of the wrong one.
  EXPECT_NE(all.saved(3)[0], all.saved(2)[0]);
}

TEST(Train, GrownTreesAreRowsOfTheTableAndUpdateTheFit) {
  // No error-prone covariates and one draw per observation: the update is
  // exactly the previous fit plus the new tree's leaf value, which the table
  // must reproduce row by row.
  for (int maxDepth : {2, 3, 4}) {
    ScriptedHost::reset().useGenerator(40 + maxDepth);
    TrainCall call;
    call.nObs = 40;
    call.nCov = 3;
    call.nErrCov = 0;
    call.nTryCov = 2;
    call.nMC = 1;
    call.nComp = 1;
    call.nTrees = 6;
    call.maxDepth = maxDepth;
    call.minChildSize = 2;
    call.y.clear();
    call.x.assign(3 * call.nObs, 0.0);
    call.w.assign(call.nObs, 1.0);
    for (int i = 0; i < call.nObs; i++) {
      // Since 7 and 40 share no factor, b visits each multiple of 1/40 once in shuffled order,
      // while c cycles through 0, 1, 2. For i = 3 this gives a = 0.075, b = 0.525, c = 0 and a
      // response of 0.525.
      const double a = i / 40.0, b = (i * 7 % 40) / 40.0, c = (i % 3) * 1.0;
      call.x[i] = a;
      call.x[call.nObs + i] = b;
      call.x[2 * call.nObs + i] = c;
      call.y.push_back((a > 0.5 ? 2.0 : 0.0) + b - 0.3 * c);
      call.w[i] = 1.0 + (i % 4) * 0.25;
    }
    // One component with probability 1. With no error-prone covariate there are no means or
    // factors to give, so those vectors stay empty.
    call.compProb.assign(call.nObs, 1.0);
    call.compMean.clear();
    call.compChol.clear();
    // All six iterations are saved, so each tree's update can be checked on its own. The closing
    // -1 matches nothing.
    call.saveIter = {0, 1, 2, 3, 4, 5, -1};
    call.prepare();
    call.run();
    const int perTree = (1 << maxDepth) - 1;
    ASSERT_EQ(call.rowStride, perTree * 6);
    int expectedStart = 0;
    bool anySplit = false;
    for (int t = 0; t < 6; t++) {
      const int start = call.treeStart[t], end = call.treeEnd[t];
      ASSERT_EQ(start, expectedStart) << t;
      ASSERT_GE(end, start) << t;
      ASSERT_LE(end - start + 1, t == 0 ? 1 : perTree) << t;
      // Each split adds two rows to the single root row, so a tree has an odd number of rows and
      // last minus first is even.
      ASSERT_EQ((end - start) % 2, 0) << t;
      for (int row = start; row <= end; row++) {
        // Ids start again at 1 in each tree, while the child columns hold rows of the whole table.
        // In a tree starting at row 5, the root has id 1 and a child in row 6 has id 2.
        EXPECT_EQ(call.col(0, row), row - start + 1) << "node id follows its row";
        if (call.col(4, row) >= 0) {
          anySplit = true;
          // Children come after their parent and side by side, left first, so a walk down the tree
          // only ever moves forward and ends.
          EXPECT_GT(call.col(2, row), row);
          EXPECT_EQ(call.col(3, row), call.col(2, row) + 1);
          EXPECT_LE(call.col(3, row), end);
          // The parent column holds the parent's id, not its row.
          EXPECT_EQ(call.col(1, call.col(2, row)), call.col(0, row));
        } else {
          EXPECT_EQ(call.col(2, row), -99);
          EXPECT_EQ(call.col(3, row), -99);
        }
      }
      for (int i = 0; i < call.nObs; i++) {
        std::vector<double> xi = {call.x[i], call.x[call.nObs + i], call.x[2 * call.nObs + i]};
        const double before = t == 0 ? 0.0 : call.saved(t - 1)[i];
        // The division by 1.0 stands for the average over nMC = 1 draws. The tree's value is added
        // to the earlier fit in one step, so the saved number can be compared exactly.
        EXPECT_EQ(call.saved(t)[i], tablePredict(call, start, xi) / 1.0 + before)
            << "tree " << t << " obs " << i;
      }
      expectedStart = end + 1;
    }
    EXPECT_TRUE(anySplit) << maxDepth;
    // Rows after the last tree keep the caller's values.
    for (int row = expectedStart; row < call.rowStride; row++)
      EXPECT_EQ(call.col(0, row), kIntUnset) << row;
  }
}

namespace {

// A hand-made record around a two-level tree in a pool of three nodes:
// the root splits error-prone covariate 0 at 0.5, its right child (values
// above 0.5) splits observed covariate 1 at 2.0.
struct UpdateFixture {
  // n observations, M draws each, p covariates, of which the first q are drawn. The node at index
  // 0 is the root, 1 its left leaf, 2 the second split, and 3 and 4 that split's leaves.
  static constexpr int n = 2, M = 3, p = 2, q = 1;
  NodeRec nodes[5] = {};
  NodeRec *pool[5];
  // Covariate 0 is error-prone, so its column must not be read. Its 9.0 would go right at the root
  // for each draw and change the averages. Covariate 1 is read from its column: 2.0 ties with the
  // split point and 3.0 lies above it.
  double col0[n] = {9.0, 9.0}, col1[n] = {2.0, 3.0};
  double *xCol[p] = {col0, col1};
  // Draws of observation 0 then 1, three each; the 0.5 draws tie and go left.
  double drawVals[n * M] = {0.1, 0.5, 0.9, 0.7, 0.8, 0.2};
  // Chosen so that all fresh draws of observation 0 go right and all those of observation 1 go
  // left, which tells the two sets of draws apart.
  double predVals[n * M] = {0.9, 0.9, 0.9, 0.1, 0.1, 0.1};
  double *mcX[n * M], *mcXPred[n * M];
  double fit[n] = {0.25, -1.0};
  DatAndOpt d = {};

  // The record and the nodes point into the fixture's own arrays, so a copy would still refer to
  // the original. Build it in place and do not copy it.
  UpdateFixture() {
    for (int k = 0; k < 5; k++) pool[k] = &nodes[k];
    for (int t = 0; t < n * M; t++) {
      // Draw m of observation i is at index i * M + m, and each entry points to the q drawn
      // values, here just one.
      mcX[t] = &drawVals[t];
      mcXPred[t] = &predVals[t];
    }
    auto split = [&](int k, int var, double point, int l, int r) {
      nodes[k].splitVar = var;
      nodes[k].splitPoint = point;
      nodes[k].left = &nodes[l];
      nodes[k].right = &nodes[r];
    };
    auto leaf = [&](int k, double value) {
      nodes[k].splitVar = -99;
      nodes[k].value = value;
      nodes[k].left = nodes[k].right = nullptr;
    };
    split(0, 0, 0.5, 1, 2);
    leaf(1, 0.125);
    split(2, 1, 2.0, 3, 4);
    leaf(3, 1.5);
    leaf(4, -0.75);
    d.nObs = n;
    d.nCov = p;
    d.nErrCov = q;
    d.nMC = M;
    d.method = 1;
    d.freshDraws = 0;
    d.xCol = xCol;
    d.mcX = mcX;
    d.mcXPred = mcXPred;
    d.fit = fit;
    d.nodePool = pool;
  }
};

// Sums from zero in draw order and divides last, so the result can be compared bit for bit. For
// 0.125, 0.125 and 1.5 it is 1.75 / 3.
double average3(double a, double b, double c) { return (((0.0 + a) + b) + c) / 3.0; }

}  // namespace

TEST(FitUpdate, AveragesTheTreeOverEveryDraw) {
  // A freshDraws value other than 0 or 1 selects no draws, and the fit must then stay as it was.
  struct Case {
    const char *what;
    int freshDraws;
    double fit0, fit1;
  } cases[] = {
      // obs 0 (observed 2.0 ties left): 0.125, 0.125, 1.5; obs 1 (3.0): -0.75, -0.75, 0.125
      {"training draws", 0, 0.25 + average3(0.125, 0.125, 1.5),
       -1.0 + average3(-0.75, -0.75, 0.125)},
      {"fresh draws", 1, 0.25 + average3(1.5, 1.5, 1.5), -1.0 + average3(0.125, 0.125, 0.125)},
      {"neither set", 7, 0.25, -1.0},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    UpdateFixture f;
    f.d.freshDraws = c.freshDraws;
    yPredUpdate(&f.d);
    // The order is fixed: sum, divide, then add the old fit.
    EXPECT_EQ(f.fit[0], c.fit0) << c.what;
    EXPECT_EQ(f.fit[1], c.fit1) << c.what;
    EXPECT_EQ(host.events, "") << c.what;
  }
}

TEST(FitUpdate, BinaryClampIsStrict) {
  struct Case {
    // Only method 2 clamps, and only values strictly outside 0.0001 to 0.9999 move. NaN stays NaN,
    // as comparisons with it are false.
    double before, after1, after2;  // fit before; after under method 1 and 2
  } cases[] = {
      {1.5, 1.5, 0.9999},       {0.9999, 0.9999, 0.9999}, {0.5, 0.5, 0.5},
      {0.0001, 0.0001, 0.0001}, {-0.2, -0.2, 0.0001},     {kNaN, kNaN, kNaN},
  };
  for (const Case &c : cases) {
    for (int method : {1, 2}) {
      UpdateFixture f;
      // The marker alone makes the root a leaf, although its child links are still set. Its value
      // 0 adds nothing, so what changes is the clamp's doing.
      f.nodes[0].splitVar = -70;  // a root-only tree of value 0
      f.nodes[0].value = 0.0;
      f.d.method = method;
      f.fit[0] = f.fit[1] = c.before;
      yPredUpdate(&f.d);
      const double expected = method == 1 ? c.after1 : c.after2;
      // NaN never equals itself, so an equality check would fail on the right answer.
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(f.fit[0])) << method;
      } else {
        EXPECT_EQ(f.fit[0], expected) << c.before << " method " << method;
      }
    }
  }
}

TEST(IterationSteps, InitialiseAndWorkingResponse) {
  std::vector<double> y = {1.0, -2.0, 0.5}, fit = {9.0, 9.0, 9.0}, resid = {7.0, 7.0, 7.0};
  // Method 3 is not a known method: both steps must then leave fit and residuals alone and draw
  // nothing.
  for (int method : {1, 2, 3}) {
    ScriptedHost &host = ScriptedHost::reset();
    host.useGenerator(1);
    DatAndOpt d = {};
    d.nObs = 3;
    d.nErrCov = 1;
    d.nComp = 1;
    d.nMC = 2;
    d.method = method;
    d.y = y.data();
    d.fit = fit.data();
    d.resid = resid.data();
    AllocSampleData(&d);
    for (int i = 0; i < 3; i++) {
      d.compProb[i][0] = 1.0;
      d.compMean[i][0] = 0.0;
    }
    d.compChol[0][0] = 1.0;
    fit = {9.0, 9.0, 9.0};
    resid = {7.0, 7.0, 7.0};
    initializeFit(&d);
    const bool known = method != 3;
    EXPECT_EQ(fit, known ? (std::vector<double>{0, 0, 0}) : (std::vector<double>{9, 9, 9}));
    EXPECT_EQ(resid, known ? y : (std::vector<double>{7, 7, 7}));
    // The working response is y minus the fit for both methods: 1.0 - 0.25 = 0.75, -2.0 - 0.5 =
    // -2.5 and 0.5 - 0.75 = -0.25.
    fit = {0.25, 0.5, 0.75};
    compute_gradient(&d, 4);
    EXPECT_EQ(resid, known ? (std::vector<double>{0.75, -2.5, -0.25}) : (std::vector<double>{7, 7, 7}))
        << method;
    // Across both steps just one set is drawn: two uniforms and two normals for each of three
    // observations.
    EXPECT_EQ(host.events, known ? "uunnuunnuunn" : "") << method;
    // These two would be freed with the record, so they are detached first. y needs no such step
    // because the release leaves it to the caller.
    d.fit = d.resid = nullptr;  // the test's own vectors
    freeDatAndOpt2(&d);
  }
}
