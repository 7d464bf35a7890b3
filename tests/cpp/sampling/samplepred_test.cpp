// Stand-alone sampling and Monte Carlo prediction for new data: the draws
// and completed rows, the order of host random numbers, the method codes and
// their messages, endpoints, the argument checks, the out-of-memory paths and
// interrupts.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "predict/flat_table.h"
#include "support/scripted_host.h"
#include "tork.h"

using namespace tork_test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// x holds n rows of p values, prob n rows of K. The means run over observation, then component,
// then the q coordinates, and chol holds one q x q factor per component, row by row.
struct Model {
  int n, M, p, q, K;
  std::vector<double> x, prob, mean, chol;
};

// Two observations, two draws each, p = 3, q = 2, K = 2, full (not
// triangular) factors. Positions 0..q-1 of the observed rows are NaN: they
// must never reach the output.
Model worked() {
  // The off-diagonal entries 0.5 and 0.25 of the first factor differ, so reading it transposed
  // would change the draws.
  return {2,
          2,
          3,
          2,
          2,
          {NaN, NaN, 7.0, NaN, NaN, 8.0},
          {0.3, 0.7, 1.0, 0.0},
          {1, 2, 10, 20, -1, -2, -10, -20},
          {1, 0.5, 0.25, 2, 2, 0, 0, 3}};
}
// Observation 0 draws components 0 then 1; observation 1 draws 0 twice
// (0.99 lies below its running sum 1.0).
const std::vector<double> kUniforms = {0.2, 0.9, 0.5, 0.99};
// Taken in pairs, one pair per draw. The first, (1, -1), goes with component 0 of observation 0:
// (1 + 1 - 0.5, 2 + 0.25 - 2) = (1.5, 0.25), the start of kRows. The second, (0.5, 2), goes with
// component 1: (10 + 1, 20 + 6) = (11, 26).
const std::vector<double> kNormals = {1, -1, 0.5, 2, 0, 1, -2, 0.5};
// Four rows of three: the two drawn values, then the observed covariate 2, which is 7 for
// observation 0 and 8 for observation 1.
const std::vector<double> kRows = {1.5, 0.25, 7, 11, 26, 7, -0.5, 0, 8, -2.75, -1.5, 8};
// G opens the generator bracket and P closes it; u is a uniform and n a normal. Each observation
// takes its M = 2 uniforms before its M * q = 4 normals.
const std::string kWorkedEvents = "GuunnnnuunnnnP";

void script(ScriptedHost &host) {
  host.scriptUniforms(kUniforms);
  host.scriptNormals(kNormals);
}

// Tree 1 constant; tree 2 on the error-prone covariate 0; tree 3 on the
// observed covariate 2. Per worked row: 0.5 + {1, 2, 1, 1} + {10, 10, 20, 20}.
FlatTable ensemble() {
  // Rows with covariate 0 at 1.5 and 11 fall on either side of 5.0 and get 1 and 2 from tree 2.
  // Covariate 2 at 7 and 8 falls on either side of 7.5 and gets 10 and 20 from tree 3. Observation
  // 0 therefore averages 11.5 and 12.5 to 12, and observation 1 gives 21.5 twice.
  FlatTable t(16);
  t.add({leaf(0.5)});
  t.add({split(0, 5.0, 1, 2), leaf(1), leaf(2)});
  t.add({split(2, 7.5, 1, 2), leaf(10), leaf(20)});
  return t;
}

const char *kMultiMsg =
    " C-Function 'samplePredData', does not work with multiple endpoints for methods other "
    "than L2-boost \n";
// Expected once for each completed row and endpoint, unlike the message above, which is expected
// once per call.
const char *kNotImplMsg = " C-function 'samplePred' has not been implemented for this method. \n";

// The entry points take non-const pointers, hence the cast. Cells that keep -777 were not written,
// and an outSize above n * M * p leaves guard cells behind the result.
std::vector<double> runSampleData(Model &m, const double *x, std::size_t outSize) {
  std::vector<double> out(outSize, -777.0);
  sampleData(const_cast<double *>(x), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
             m.mean.data(), m.chol.data(), out.data());
  return out;
}

// result is stored by endpoint, n values per column; rows holds n * M completed rows of p values,
// the draws of an observation adjacent.
struct Prediction {
  std::vector<double> result, rows;
};

// rowsSize < 0 calls samplePredData, otherwise samplePredDataTest.
Prediction runPred(Model &m, FlatTable &t, int method, int fromTree, std::vector<int> segEnd,
                   long rowsSize = -1, const double *x = nullptr) {
  int nSeg = static_cast<int>(segEnd.size());
  // One cell more than n * nSeg serves as a guard. It is checked and removed before the return, so
  // callers compare exact vectors, and without endpoints the result is empty.
  Prediction p{std::vector<double>(static_cast<std::size_t>(m.n) * nSeg + 1, -777.0),
               std::vector<double>(rowsSize < 0 ? 0 : rowsSize, -777.0)};
  double *xs = const_cast<double *>(x ? x : m.x.data());
  if (rowsSize < 0)
    samplePredData(&method, xs, &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(), m.mean.data(),
                   m.chol.data(), &fromTree, segEnd.data(), &nSeg, t.nodeInt.data(),
                   t.nodeReal.data(), t.treeStart.data(), t.treeEnd.data(), &t.rowStride,
                   p.result.data());
  else
    samplePredDataTest(&method, xs, &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                       m.mean.data(), m.chol.data(), &fromTree, segEnd.data(), &nSeg,
                       t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                       t.treeEnd.data(), &t.rowStride, p.result.data(), p.rows.data());
  EXPECT_EQ(p.result.back(), -777.0) << "written past the result";
  p.result.pop_back();
  return p;
}

double logistic(double F) { return 1 / (std::exp(-F) + 1); }

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ, and a NaN equals an identical NaN. The
// size test comes first so that memcmp stays within both vectors.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string repeat(const std::string &s, std::size_t times) {
  std::string r;
  for (std::size_t i = 0; i < times; i++) r += s;
  return r;
}

}  // namespace

TEST(SampleData, WorkedDrawsAndCompletedRows) {
  ScriptedHost &host = ScriptedHost::reset();
  script(host);
  Model m = worked();
  // 2 observations * 2 draws * 3 covariates make 12 values; the thirteenth is the guard checked
  // below.
  std::vector<double> out = runSampleData(m, m.x.data(), 13);
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 12), kRows);
  EXPECT_EQ(out[12], -777.0);
  // Per observation: M uniforms, then q normals per draw; bracketed.
  EXPECT_EQ(host.events, kWorkedEvents);
}

TEST(SampleData, EdgeSizes) {
  {  // q = 0: every row is the observed row; uniforms are still drawn.
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
    // Means and factors are empty since nothing is imputed. Each observed row must appear M = 3
    // times in a run before the next observation starts.
    Model m{2, 3, 2, 0, 1, {1, 2, 3, 4}, {1.0, 1.0}, {}, {}};
    std::vector<double> out = runSampleData(m, m.x.data(), 12);
    EXPECT_EQ(out, (std::vector<double>{1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}));
    EXPECT_EQ(host.events, "GuuuuuuP");
  }
  {  // p = q: the observed rows are never read.
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms({0.5, 0.5});
    host.scriptNormals({1, 2, 3, 4});
    // With the identity factor a draw is the mean plus its normals: (0.5 + 1, -0.5 + 2) = (1.5,
    // 1.5), then (3.5, 3.5). The null x passed below would fault if it were read.
    Model m{1, 2, 2, 2, 1, {}, {1.0}, {0.5, -0.5}, {1, 0, 0, 1}};
    std::vector<double> out = runSampleData(m, nullptr, 4);
    EXPECT_EQ(out, (std::vector<double>{1.5, 1.5, 3.5, 3.5}));
    EXPECT_EQ(host.events, "GuunnnnP");
  }
  // n = 0 or M = 0: nothing drawn, nothing written (K = 0 is fine then).
  for (Model m : {Model{0, 3, 3, 2, 2, {}, {}, {}, {}}, Model{2, 0, 3, 2, 0, {}, {}, {}, {}}}) {
    ScriptedHost &host = ScriptedHost::reset();
    std::vector<double> out = runSampleData(m, nullptr, 4);
    EXPECT_EQ(out, std::vector<double>(4, -777.0));
    // The bracket is opened and closed even when there is nothing to draw.
    EXPECT_EQ(host.events, "GP");
  }
}

TEST(MonteCarloPrediction, PlainSumsOverEndpoints) {
  FlatTable t = ensemble();
  struct Case {
    const char *what;
    int method, from;
    // Each entry is the last tree of an endpoint, counted from 1 and inclusive. With {1, 3, 3} the
    // first column holds tree 1 alone, 0.5, the second adds trees 2 and 3 to reach 12 and 21.5,
    // and the third adds nothing.
    std::vector<int> segEnd;
    std::vector<double> expected;
  } cases[] = {
      {"one endpoint", 1, 1, {3}, {12, 21.5}},
      {"method 2 sums alike", 2, 1, {3}, {12, 21.5}},
      {"codes below 2 sum alike", -5, 1, {3}, {12, 21.5}},
      {"later first tree", 1, 2, {3}, {11.5, 21}},
      // column 1 continues column 0; the empty third range repeats it
      {"three endpoints", 1, 1, {1, 3, 3}, {0.5, 0.5, 12, 21.5, 12, 21.5}},
      {"no endpoint: result untouched", 1, 1, {}, {}},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    // One run uses up the four uniforms and eight normals, so each case resets the host and loads
    // the script again.
    script(host);
    Model m = worked();
    Prediction p = runPred(m, t, c.method, c.from, c.segEnd);
    EXPECT_EQ(p.result, c.expected) << c.what;
    EXPECT_EQ(host.events, kWorkedEvents) << c.what << ": the draws are made in any case";
    EXPECT_EQ(host.console, "") << c.what;
  }
}

TEST(MonteCarloPrediction, LogisticAndUnimplementedCodes) {
  FlatTable t = ensemble();
  // Row sums of trees 1..3: 11.5, 12.5 (observation 0), 21.5, 21.5.
  const double col0[] = {logistic(0.5), logistic(0.5)};
  // The logistic function is applied to each row's sum before averaging over draws, not to the
  // average. For a second endpoint the range of trees 2 to 3 is transformed by itself, sums 11 and
  // 12 for observation 0, and added to the transformed first range. The column is thus a sum of
  // two logistic values and can exceed 1.
  struct Case {
    const char *what;
    int method;
    std::vector<int> segEnd;
    std::vector<double> expected;
    std::string console;
  } cases[] = {
      {"logistic, one endpoint", 3, {3}, {(logistic(11.5) + logistic(12.5)) / 2, logistic(21.5)}, ""},
      {"logistic, two endpoints: later column adds its own range",
       3,
       {1, 3},
       {col0[0], col0[1], (logistic(0.5) + logistic(0.5) + logistic(11) + logistic(12)) / 2,
        (logistic(0.5) + logistic(0.5) + logistic(21) + logistic(21)) / 2},
       kMultiMsg},
      {"code 4, one endpoint", 4, {3}, {0, 0}, repeat(kNotImplMsg, 4)},
      {"code 4, two endpoints", 4, {1, 3}, {0, 0, 0, 0}, kMultiMsg + repeat(kNotImplMsg, 8)},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    script(host);
    Model m = worked();
    Prediction p = runPred(m, t, c.method, 1, c.segEnd);
    // An assertion rather than an expectation, because the loop below indexes both vectors.
    ASSERT_EQ(p.result.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); i++)
      EXPECT_DOUBLE_EQ(p.result[i], c.expected[i]) << c.what << " element " << i;
    EXPECT_EQ(host.console, c.console) << c.what;
  }
}

TEST(MonteCarloPrediction, ObservedOnlyAndDrawnOnlyRows) {
  FlatTable t = ensemble();
  {  // q = 0: all M predictions of an observation are those of its own row.
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
    // Observation 0 has covariates 9 and 7: 0.5 + 2 + 10 = 12.5. Observation 1 has 1 and 8: 0.5 +
    // 1 + 20 = 21.5. The first two columns hold real values this time, since with q = 0 they are
    // used.
    Model m{2, 3, 3, 0, 1, {9, 9, 7, 1, 1, 8}, {1.0, 1.0}, {}, {}};
    Prediction p = runPred(m, t, 1, 1, {3}, 18);
    EXPECT_EQ(p.result, (std::vector<double>{12.5, 21.5}));
    EXPECT_EQ(p.rows, (std::vector<double>{9, 9, 7, 9, 9, 7, 9, 9, 7, 1, 1, 8, 1, 1, 8, 1, 1, 8}));
    EXPECT_EQ(host.events, "GuuuuuuP");
  }
  {  // p = q: the observed rows are never read (trees 1..2 only: no covariate 2).
    ScriptedHost &host = ScriptedHost::reset();
    host.scriptUniforms({0.5, 0.5});
    host.scriptNormals({1, 0, 6, 0});
    // Zero means and the identity factor turn the normals into the rows (1, 0) and (6, 0). Tree 2
    // sends them to different leaves, giving 0.5 + 1 and 0.5 + 2.
    Model m{1, 2, 2, 2, 1, {}, {1.0}, {0.0, 0.0}, {1, 0, 0, 1}};
    Prediction p = runPred(m, t, 1, 1, {2}, -1, nullptr);
    EXPECT_EQ(p.result, (std::vector<double>{(1.5 + 2.5) / 2}));
  }
}

TEST(MonteCarloPrediction, AllEntriesShareTheirRowsAndGeneratorOrder) {
  // A larger model with three components; the same generator stream must
  // give samplePredData, samplePredDataTest and sampleData the same rows.
  Model m{7, 5, 4, 2, 3, {}, {}, {}, {}};
  for (int i = 0; i < m.n; i++) {
    // The first q = 2 positions are NaN again, so a completed row that kept an observed value
    // there would not match a drawn one.
    m.x.insert(m.x.end(), {NaN, NaN, 0.1 * i, 3.0 - i});
    // The shifts cancel, so each observation's probabilities add up to 1 up to rounding, from
    // {0.2, 0.3, 0.5} for i = 0 to {0.5, 0.3, 0.2} for i = 6.
    m.prob.insert(m.prob.end(), {0.2 + 0.05 * i, 0.3, 0.5 - 0.05 * i});
    for (int k = 0; k < m.K; k++) m.mean.insert(m.mean.end(), {0.3 * k - i, 1.7 * i + k});
  }
  m.chol = {1, 0.1, 0.2, 1, 0.5, -0.3, 0.7, 2, 0.01, 0, 0.4, 3};
  FlatTable t(32);
  t.add({leaf(0.25)});
  // Trees 2 and 3 split on both drawn and observed covariates, so the predictions depend on the
  // whole completed row.
  t.add({split(0, 0.0, 1, 2), split(3, 1.0, 3, 4), leaf(1.0 / 3.0), leaf(-0.7), leaf(0.9)});
  t.add({split(1, 2.5, 1, 2), leaf(0.11), split(2, 0.3, 3, 4), leaf(-1.3), leaf(2.1)});
  const std::vector<int> segEnd = {2, 3};
  const std::size_t nRows = static_cast<std::size_t>(m.n) * m.M;

  ScriptedHost &host = ScriptedHost::reset();
  host.useGenerator(42);
  Prediction plain = runPred(m, t, 1, 1, segEnd);
  // Per observation this is 5 uniforms followed by 5 * 2 normals, seven times over, inside one
  // bracket.
  std::string expectedEvents = "G";
  for (int i = 0; i < m.n; i++)
    expectedEvents += std::string(m.M, 'u') + std::string(static_cast<std::size_t>(m.M) * m.q, 'n');
  EXPECT_EQ(host.events, expectedEvents + "P");

  // Resetting with the same seed restarts the stream. Without it the second run would continue
  // where the first stopped and draw other rows.
  ScriptedHost::reset().useGenerator(42);
  Prediction test = runPred(m, t, 1, 1, segEnd, static_cast<long>(nRows * m.p));
  ScriptedHost::reset().useGenerator(42);
  std::vector<double> sampled = runSampleData(m, m.x.data(), nRows * m.p);

  EXPECT_TRUE(sameBits(plain.result, test.result));
  EXPECT_TRUE(sameBits(test.rows, sampled));
  // The rows handed back are the rows that were predicted: first endpoint.
  std::vector<double> F(nRows);
  // Trees 1 to 2 are the range of the first endpoint, so the averages below belong in the first n
  // = 7 cells of the result.
  int nr = static_cast<int>(nRows), from = 1, to = 2;
  predictEnsembleR2(test.rows.data(), &nr, &m.p, &from, &to, t.nodeInt.data(), t.nodeReal.data(),
                    t.treeStart.data(), t.treeEnd.data(), &t.rowStride, F.data());
  for (int i = 0; i < m.n; i++) {
    double acc = 0.0;
    // Added in draw order and divided once at the end. The exact comparison depends on it, as
    // another order could round differently.
    for (int j = 0; j < m.M; j++) acc = acc + F[i * m.M + j];
    EXPECT_EQ(test.result[i], acc / m.M) << "observation " << i;
  }
}

TEST(MonteCarloPrediction, RejectsBadArgumentsBeforeDrawing) {
  FlatTable t = ensemble();
  // Many cases claim sizes far beyond the arrays passed, so the rejection has to come before data
  // are read or written. The products are chosen to exceed the int limit of 2147483647, for
  // example 50000 * 50000 = 2.5e9 for n*nSeg. With p = 0 the product n*M*p is 0, and n*M must be
  // caught by itself.
  struct Case {
    const char *entry, *arg;
    int n, M, p, q, K, nSeg;
    bool nanProb;
    // Since -1 stands for the table's own stride, the negative stride case uses -2.
    int from = 1, seg0 = 3, rowStride = -1;  // -1: the table's own
  } cases[] = {
      {"samplePredData", "'n'", -1, 2, 3, 2, 2, 1, false},
      {"samplePredData", "'M' must be at least 1", 2, 0, 3, 2, 2, 1, false},
      {"samplePredDataTest", "'M'", 2, -1, 3, 2, 2, 1, false},
      {"sampleData", "'M' must be at least 0", 2, -1, 3, 2, 2, 1, false},
      {"samplePredData", "'p'", 2, 2, -3, 2, 2, 1, false},
      {"sampleData", "'q'", 2, 2, 3, -2, 2, 1, false},
      {"samplePredDataTest", "'K'", 2, 2, 3, 2, -1, 1, false},
      {"sampleData", "'K' must be at least 1", 1, 1, 3, 2, 0, 1, false},
      {"samplePredData", "'K' must be at least 1", 1, 1, 3, 2, 0, 1, false},
      {"samplePredData", "'nSeg'", 2, 2, 3, 2, 2, -1, false},
      {"samplePredData", "'p' must be at least q", 2, 2, 1, 2, 2, 1, false},
      {"sampleData", "'p' must be at least q", 2, 2, 1, 2, 2, 1, false},
      {"samplePredData", "'compProb'", 2, 2, 3, 2, 2, 1, true},
      {"sampleData", "'compProb'", 2, 2, 3, 2, 2, 1, true},
      {"samplePredData", "'n*M*p'", 100000, 100000, 3, 2, 1, 1, false},
      {"sampleData", "'n*M*p'", 2, 1000000000, 3, 2, 1, 1, false},
      {"samplePredDataTest", "'n*M'", 100000, 100000, 0, 0, 1, 1, false},
      {"samplePredData", "'n*nSeg'", 50000, 1, 1, 0, 1, 50000, false},
      {"samplePredData", "'fromTree'", 2, 2, 3, 2, 2, 1, false, 0},
      {"samplePredDataTest", "'segEnd'", 2, 2, 3, 2, 2, 2, false, 1, -4},
      {"samplePredData", "'rowStride'", 2, 2, 3, 2, 2, 1, false, 1, 3, -2},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    Model m = worked();
    // Element 2 is the first probability of the second observation, so checking the first row
    // alone would miss it.
    if (c.nanProb) m.prob[2] = NaN;
    m.n = c.n, m.M = c.M, m.p = c.p, m.q = c.q, m.K = c.K;
    const std::string entry = c.entry;
    std::vector<double> result(4, -777.0), rows(12, -777.0);
    // The second entry matters just for the case with two endpoints, where the negative first one
    // must be found.
    std::vector<int> segEnd = {c.seg0, 3};
    int method = 1, from = c.from, nSeg = c.nSeg;
    int rowStride = c.rowStride == -1 ? t.rowStride : c.rowStride;
    try {
      if (entry == "sampleData")
        sampleData(m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(), m.mean.data(),
                   m.chol.data(), rows.data());
      else if (entry == "samplePredData")
        samplePredData(&method, m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                       m.mean.data(), m.chol.data(), &from, segEnd.data(), &nSeg,
                       t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                       t.treeEnd.data(), &rowStride, result.data());
      else
        samplePredDataTest(&method, m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                           m.mean.data(), m.chol.data(), &from, segEnd.data(), &nSeg,
                           t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                           t.treeEnd.data(), &rowStride, result.data(), rows.data());
      // Reached when the entry point returns normally instead of raising the host error.
      ADD_FAILURE() << entry << " accepted " << c.arg;
    } catch (const HostError &) {
    }
    // The colon is part of the search: without it an error from samplePredDataTest would also
    // match samplePredData.
    EXPECT_NE(host.lastError.find(entry + ":"), std::string::npos) << host.lastError;
    EXPECT_NE(host.lastError.find(c.arg), std::string::npos) << host.lastError;
    EXPECT_EQ(host.events, "") << entry << " " << c.arg << ": rejected before the bracket";
    EXPECT_EQ(result, std::vector<double>(4, -777.0));
    EXPECT_EQ(rows, std::vector<double>(12, -777.0));
  }
}

namespace {

// Lowers the soft address-space limit to the current size plus a margin for
// the lifetime of the object, so that a large allocation fails for real.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::int64_t marginBytes) {
    // Free heap that earlier tests left mapped would serve part of an
    // allocation the margin is meant to refuse.
    malloc_trim(0);
    // Each early return leaves active_ false. The destructor then restores nothing, and the tests
    // stop at their assertion instead of running without a limit.
    if (getrlimit(RLIMIT_AS, &saved_) != 0) return;
    // The first field of statm is the total size of the process in pages, the quantity RLIMIT_AS
    // restricts.
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0;
    if (!(statm >> pages)) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + marginBytes);
    // A soft limit above the hard one would be refused by setrlimit, so the attempt is skipped.
    if (saved_.rlim_max != RLIM_INFINITY && lowered.rlim_cur > saved_.rlim_max) return;
    active_ = setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  // Runs at the end of the enclosing block, before the results are checked, so that the test
  // framework can allocate freely again.
  ~AddressSpaceLimit() {
    if (active_) setrlimit(RLIMIT_AS, &saved_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

// 96 MiB is 100663296 bytes. That is below the smallest allocation meant to fail, 120 MB, and
// leaves room for the small ones that must succeed.
constexpr std::int64_t kMargin = 96 << 20;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, GCC through the predefined macros tested below.
// Both definitions are identical, so meeting both conditions causes no conflict.
#define TORK_TEST_SHADOW_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TORK_TEST_SHADOW_MEMORY 1
#endif
#ifdef TORK_TEST_SHADOW_MEMORY
// Has to be a macro, because GTEST_SKIP returns from the function it is written in, which must be
// the test body.
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer reserves the address space itself"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// A model of n observations whose probabilities are 1 (one component).
Model big(int n, int M, int p, int q) {
  return {n, M, p, q, 1, std::vector<double>(static_cast<std::size_t>(n) * p, 1.0),
          std::vector<double>(n, 1.0), std::vector<double>(static_cast<std::size_t>(n) * q, 0.0),
          std::vector<double>(static_cast<std::size_t>(q) * q, 1.0)};
}

}  // namespace

TEST(MonteCarloMemory, DrawStorageFailureIsAnErrorAfterTheBracket) {
  SKIP_UNDER_SANITIZER();
  FlatTable t = ensemble();
  for (const std::string entry : {"sampleData", "samplePredData"}) {
    ScriptedHost &host = ScriptedHost::reset();
    // 10000 * 10000 * 8 bytes; the count of 1e8 still fits in an int, so the argument checks let
    // it pass and the allocation is what fails.
    Model m = big(10000, 10000, 1, 1);  // 800 MB of draws
    // Far fewer cells than a finished run would fill, so the call must raise before it writes its
    // output.
    std::vector<double> out(4, -777.0);
    std::vector<int> segEnd = {3};
    int method = 1, from = 1, nSeg = 1;
    bool raised = false;
    {
      // The model, the table and the output exist already, so the limit bears on what the call
      // itself allocates.
      AddressSpaceLimit limit(kMargin);
      ASSERT_TRUE(limit.active());
      try {
        if (entry == "sampleData")
          sampleData(m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(), m.mean.data(),
                     m.chol.data(), out.data());
        else
          samplePredData(&method, m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                         m.mean.data(), m.chol.data(), &from, segEnd.data(), &nSeg,
                         t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                         t.treeEnd.data(), &t.rowStride, out.data());
      } catch (const HostError &) {
        raised = true;
      }
    }
    EXPECT_TRUE(raised) << entry;
    EXPECT_EQ(host.lastError, entry + ": not enough memory for the draws");
    // No u or n between G and P: the storage is requested before the first draw, and the bracket
    // is closed before the error is raised.
    EXPECT_EQ(host.events, "GP") << entry;
    EXPECT_EQ(out, std::vector<double>(4, -777.0)) << entry;
  }
}

TEST(MonteCarloMemory, RowAndPredictionStorageFailuresReportThenRaise) {
  SKIP_UNDER_SANITIZER();
  FlatTable t = ensemble();
  struct Case {
    const char *what;
    // Each shape makes one allocation exceed the margin. With q = 0 there are no normals to draw;
    // 100 * 100 * 2000 doubles are 160 MB of completed rows. With p = 0 the rows take no space,
    // and 1000 * 15000 predictions need 120 MB.
    Model m;
    bool testEntry;
    const char *console, *error;
  } cases[] = {
      {"completed rows (160 MB)", big(100, 100, 2000, 0), false, "Couldnt allocate x \n",
       "samplePredData: not enough memory for the completed rows"},
      {"row predictions (120 MB)", big(1000, 15000, 0, 0), false, "Couldnt allocate res_mc \n",
       "samplePredData: not enough memory for the row predictions"},
      {"row predictions, caller's rows", big(1000, 15000, 0, 0), true,
       "Couldnt allocate res_mc \n",
       "samplePredDataTest: not enough memory for the row predictions"},
  };
  for (Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    // A generator replaces the script because these cases draw up to 15 million uniforms.
    host.useGenerator(3);
    Model &m = c.m;
    std::vector<double> result(static_cast<std::size_t>(m.n), -777.0), rows(1, -777.0);
    std::vector<int> segEnd = {3};
    int method = 1, from = 1, nSeg = 1;
    bool raised = false;
    {
      AddressSpaceLimit limit(kMargin);
      ASSERT_TRUE(limit.active());
      try {
        if (c.testEntry)
          samplePredDataTest(&method, m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                             m.mean.data(), m.chol.data(), &from, segEnd.data(), &nSeg,
                             t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                             t.treeEnd.data(), &t.rowStride, result.data(), rows.data());
        else
          samplePredData(&method, m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                         m.mean.data(), m.chol.data(), &from, segEnd.data(), &nSeg,
                         t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                         t.treeEnd.data(), &t.rowStride, result.data());
      } catch (const HostError &) {
        raised = true;
      }
    }
    // The diagnostic is printed, and zeros are never handed back as a result.
    EXPECT_EQ(host.console, c.console) << c.what;
    EXPECT_TRUE(raised) << c.what;
    EXPECT_EQ(host.lastError, c.error) << c.what;
    // The full number of uniforms shows that the failure comes after the drawing phase, unlike in
    // the test above.
    EXPECT_EQ(host.uniformCalls, static_cast<long>(m.n) * m.M) << c.what;
    // Exactly one call: the error path must not hand the generator back a second time.
    EXPECT_EQ(host.putCalls, 1) << c.what;
    EXPECT_FALSE(host.bracketOpen) << c.what;
    EXPECT_EQ(result, std::vector<double>(m.n, -777.0)) << c.what << ": result untouched";
  }
}

TEST(MonteCarloInterrupts, AnswerWhileDrawingAndWhilePredicting) {
  // A million draws and row walks: enough work for several interrupt checks
  // in each phase.
  FlatTable t = ensemble();
  const Model base = big(1000, 1000, 3, 1);
  const long draws = static_cast<long>(base.n) * base.M;
  struct Case {
    const char *entry;
    bool lastCheck;  // interrupt at the last check of a full run, else at the first
  } cases[] = {
      {"sampleData", false},
      {"samplePredData", false},
      {"samplePredData", true},
      {"samplePredDataTest", true},
  };
  for (const Case &c : cases) {
    const std::string entry = c.entry;
    Model m = base;
    std::vector<double> result(static_cast<std::size_t>(m.n), -777.0);
    std::vector<double> rows(static_cast<std::size_t>(draws) * m.p, -777.0);
    std::vector<int> segEnd = {3};
    int method = 1, from = 1, nSeg = 1;
    // Shared by the full and the interrupted run, so both make the same call with the same
    // arguments.
    auto run = [&] {
      if (entry == "sampleData")
        sampleData(m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(), m.mean.data(),
                   m.chol.data(), rows.data());
      else if (entry == "samplePredData")
        samplePredData(&method, m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                       m.mean.data(), m.chol.data(), &from, segEnd.data(), &nSeg,
                       t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                       t.treeEnd.data(), &t.rowStride, result.data());
      else
        samplePredDataTest(&method, m.x.data(), &m.n, &m.M, &m.p, &m.q, &m.K, m.prob.data(),
                           m.mean.data(), m.chol.data(), &from, segEnd.data(), &nSeg,
                           t.nodeInt.data(), t.nodeReal.data(), t.treeStart.data(),
                           t.treeEnd.data(), &t.rowStride, result.data(), rows.data());
    };
    ScriptedHost &full = ScriptedHost::reset();
    full.useGenerator(5);
    run();
    // Copied before the host is reset below, where the count starts again. The repeated run uses
    // the same seed and sizes, so this number identifies its last check.
    const long checks = full.interruptChecks;
    // With a single check the first and the last would coincide, and the two phases could not be
    // told apart.
    ASSERT_GE(checks, 2) << entry;
    // The checks draw nothing themselves.
    EXPECT_EQ(full.uniformCalls, draws) << entry;
    // q = 1, so there is one normal per draw and the count equals that of the uniforms.
    EXPECT_EQ(full.normalCalls, draws) << entry;

    // The full run has filled the result, so the marker values must be restored before the
    // interrupted run.
    std::fill(result.begin(), result.end(), -777.0);
    ScriptedHost &host = ScriptedHost::reset();
    host.useGenerator(5);
    // Checks are counted from 1. The first is expected to fall in the drawing phase and the last
    // in the prediction phase, which the uniform counts below confirm.
    host.interruptAt = c.lastCheck ? checks : 1;
    bool raised = false;
    try {
      run();
    } catch (const HostError &) {
      raised = true;
    }
    EXPECT_TRUE(raised) << entry;
    EXPECT_EQ(host.lastError, entry + ": interrupted by the user");
    // A higher count would mean that work went on after the interrupt had been reported.
    EXPECT_EQ(host.interruptChecks, host.interruptAt) << entry << ": stops at the interrupt";
    EXPECT_EQ(host.putCalls, 1) << entry << ": generator handed back";
    EXPECT_FALSE(host.bracketOpen) << entry;
    if (c.lastCheck)
      EXPECT_EQ(host.uniformCalls, draws) << entry << ": interrupted while predicting";
    else
      EXPECT_LT(host.uniformCalls, draws) << entry << ": interrupted while drawing";
    EXPECT_EQ(result, std::vector<double>(m.n, -777.0)) << entry << ": no result handed back";
  }
}
