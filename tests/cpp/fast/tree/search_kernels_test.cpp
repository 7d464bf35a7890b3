// The search's lane kernels on four-lane vectors (AVX2, and AVX-512's
// registers) and on eight-lane ones (AVX-512, with the observed covariate's
// own kernels) against the two-lane ones:
// the same sizes, child values, gains and finiteness, bit for bit, on nodes
// with ties, NaN draws and observed values, unused (NaN) lanes, infinite
// child values, and both losses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fast/tree/members.h"
#include "fast/tree/search.h"
#include "fast/tree/search_kernels.h"
#include "fast/team.h"

#if defined(TORK_WIDE_LANES)

namespace {

using tork::Loss;
using tork::fast::Members;
using tork::fast::Range;
using tork::fast::SearchData;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A node of about half the observations of a small fit: draws on a coarse
// grid (ties), some NaN; one observed column with NaN too.
struct Node {
  int n = 0, M = 0;
  Members mb;
  Range range;
  std::vector<double> col, w, r, c, outTerm, frac, wRun, rRun, cRun;
  std::vector<unsigned char> inNode;
  SearchData s;

  // signedWeights: some weights negative, which the host entries take;
  // unitWeights: every weight 1.0, the kernels told so.
  Node(int n_, int M_, unsigned seed, bool signedWeights = false, bool unitWeights = false)
      : n(n_), M(M_) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    mb = Members(n, M, 1);
    for (std::int64_t m = 0; m < mb.nPairs; m++) {
      const double u = unit(gen);
      mb.x[m] = u < 0.05 ? std::nan("") : std::floor(unit(gen) * 20) / 20;
    }
    for (int i = 0; i < n; i++) {
      col.push_back(unit(gen) < 0.05 ? std::nan("") : std::floor(unit(gen) * 10) / 10);
      w.push_back(unit(gen) < 0.1 ? 0.0 : unit(gen) * 2 - (signedWeights ? 1 : 0));
      if (unitWeights) w.back() = 1.0;
      r.push_back(unit(gen) * 4 - 2);
      c.push_back(0.1 + unit(gen));
      outTerm.push_back(w[i] * (r[i] * r[i]));
    }
    for (int k = 0; k <= M; k++) frac.push_back(static_cast<double>(k) / M);
    // The left child of a split of the root, so that the node has gaps.
    tork::fast::Team team(0);
    Range left, right;
    tork::fast::partition(mb, tork::fast::rootRange(mb), 0, nullptr, 0.5, &left, &right, team, 1);
    range = left;
    const int *obs = mb.runObs + range.begin;
    inNode.assign(n, 0);
    for (std::int64_t u = 0; u < range.runs; u++) {
      inNode[obs[u]] = 0xff;
      wRun.push_back(w[obs[u]]);
      rRun.push_back(r[obs[u]]);
      cRun.push_back(c[obs[u]]);
    }
    s.n = n;
    s.M = M;
    s.unitWeights = unitWeights;
    s.mb = &mb;
    s.frac = frac.data();
    s.w = w.data();
    s.r = r.data();
    s.c = c.data();
    s.outTerm = outTerm.data();
    s.inNode = inNode.data();
    s.wRun = wRun.data();
    s.rRun = rRun.data();
    s.cRun = cRun.data();
  }
};

// W lanes: eight, and the twelve of a covariate's default points in one pass.
template <Loss L, int W>
void compareKernels(Node &node, const double *col, double lambda, const std::string &what) {
  namespace k = tork::fast::kernels;
  node.s.lambda = lambda;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int count : {1, 3, 4, 8, W}) {
    double points[W], pt[W];
    for (int c = 0; c < count; c++) points[c] = std::floor(unit(gen) * 20) / 20;
    k::padPoints<W>(points, count, pt);
    double ls2[W], rs2[W], ls4[W], rs4[W];
    k::pointSizes<L, W>(node.s, node.range, 0, col, pt, ls2, rs2);
    k::avx2::pointSizes<L, W>(node.s, node.range, 0, col, pt, ls4, rs4);
    double lv2[W], rv2[W], g2[W], lv4[W], rv4[W], g4[W];
    bool f2[W], f4[W];
    k::laneScores<L, W>(node.s, node.range, 0, col, pt, 0.3, 5.0, lv2, rv2, g2, f2);
    k::avx2::laneScores<L, W>(node.s, node.range, 0, col, pt, 0.3, 5.0, lv4, rv4, g4, f4);
    // The scores through AVX-512's registers too, where they run, with the
    // sizes they form.
    double lv5[W], rv5[W], g5[W], ls5[W], rs5[W];
    bool f5[W];
    const bool wide = k::avx512Lanes();
    if (wide)
      k::avx512::laneScores<L, W>(node.s, node.range, 0, col, pt, 0.3, 5.0, lv5, rv5, g5, f5,
                                  ls5, rs5);
    // Eight lanes, through the dispatch that pads the lanes to whole vectors.
    double lv8[W], rv8[W], g8[W], ls8[W], rs8[W], lsSized8[W], rsSized8[W];
    bool f8[W];
    if (wide) {
      // Stale bytes where no member is: they must not matter.
      std::vector<unsigned char> masks(2 * node.n, 0x5a);
      k::laneScoresAny<L, W>(node.s, node.range, 0, col, pt, 0.3, 5.0, lv8, rv8, g8, f8, ls8,
                             rs8, masks.data());
      k::pointSizesAny<L, W>(node.s, node.range, 0, col, pt, lsSized8, rsSized8);
    }
    for (int c = 0; c < W; c++) {
      const std::string at = what + ", " + std::to_string(count) + " points, lane " +
                             std::to_string(c);
      EXPECT_TRUE(sameBits(ls2[c], ls4[c]) && sameBits(rs2[c], rs4[c])) << at;
      EXPECT_TRUE(sameBits(lv2[c], lv4[c]) && sameBits(rv2[c], rv4[c])) << at;
      EXPECT_EQ(f2[c], f4[c]) << at;
      if (f2[c]) {
        EXPECT_TRUE(sameBits(g2[c], g4[c])) << at;
      }
      if (!wide) continue;
      EXPECT_TRUE(sameBits(ls2[c], ls5[c]) && sameBits(rs2[c], rs5[c])) << at << ", AVX-512";
      EXPECT_TRUE(sameBits(lv2[c], lv5[c]) && sameBits(rv2[c], rv5[c])) << at << ", AVX-512";
      EXPECT_EQ(f2[c], f5[c]) << at << ", AVX-512";
      if (f2[c]) {
        EXPECT_TRUE(sameBits(g2[c], g5[c])) << at << ", AVX-512";
      }
      EXPECT_TRUE(sameBits(ls2[c], ls8[c]) && sameBits(rs2[c], rs8[c])) << at << ", 8 lanes";
      EXPECT_TRUE(sameBits(ls2[c], lsSized8[c]) && sameBits(rs2[c], rsSized8[c]))
          << at << ", 8 lanes";
      EXPECT_TRUE(sameBits(lv2[c], lv8[c]) && sameBits(rv2[c], rv8[c])) << at << ", 8 lanes";
      EXPECT_EQ(f2[c], f8[c]) << at << ", 8 lanes";
      if (f2[c]) {
        EXPECT_TRUE(sameBits(g2[c], g8[c])) << at << ", 8 lanes";
      }
    }
  }
}

TEST(FastSearchKernels, FourLanesGiveTheBitsOfTwo) {
  if (!tork::fast::kernels::wideLanes()) GTEST_SKIP() << "no AVX2 here";
  Node node(300, 5, 3);
  // lambda 0 with empty children gives infinite or NaN child values.
  for (double lambda : {0.0, 0.5}) {
    const std::string l = "lambda " + std::to_string(lambda);
    compareKernels<Loss::LS, 8>(node, nullptr, lambda, "LS, drawn, " + l);
    compareKernels<Loss::LS, 8>(node, node.col.data(), lambda, "LS, observed, " + l);
    compareKernels<Loss::Binary, 8>(node, nullptr, lambda, "binary, drawn, " + l);
    compareKernels<Loss::Binary, 8>(node, node.col.data(), lambda, "binary, observed, " + l);
    compareKernels<Loss::LS, 12>(node, nullptr, lambda, "LS, drawn, 12 lanes, " + l);
    compareKernels<Loss::LS, 12>(node, node.col.data(), lambda, "LS, observed, 12 lanes, " + l);
    compareKernels<Loss::Poisson, 12>(node, node.col.data(), lambda,
                                      "Poisson, observed, 12 lanes, " + l);
  }
  Node signedNode(300, 1, 4, true);
  for (double lambda : {0.0, 0.5}) {
    const std::string l = "signed weights, lambda " + std::to_string(lambda);
    compareKernels<Loss::LS, 12>(signedNode, signedNode.col.data(), lambda, "LS, observed, " + l);
    compareKernels<Loss::Binary, 8>(signedNode, signedNode.col.data(), lambda,
                                    "binary, observed, " + l);
    compareKernels<Loss::LS, 12>(signedNode, nullptr, lambda, "LS, drawn, " + l);
    compareKernels<Loss::Poisson, 12>(signedNode, nullptr, lambda, "Poisson, drawn, " + l);
  }
  Node unitNode(300, 1, 5, false, true);
  for (double lambda : {0.0, 0.5}) {
    const std::string l = "unit weights, lambda " + std::to_string(lambda);
    compareKernels<Loss::LS, 12>(unitNode, unitNode.col.data(), lambda, "LS, observed, " + l);
    compareKernels<Loss::LS, 8>(unitNode, nullptr, lambda, "LS, drawn, " + l);
    compareKernels<Loss::Binary, 12>(unitNode, unitNode.col.data(), lambda,
                                     "binary, observed, " + l);
  }
}

}  // namespace

#endif
