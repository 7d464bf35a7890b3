// The fast split search. Skipping the observations outside the node is
// exact only while every term of the plain sums is finite (w * 0 and
// (w * 0) * r are zeros then, and adding a zero changes no sum that started
// at 0.0); with any weight, divisor or working response not finite the node
// is scored over all observations, as the plain code does. i observation,
// u run, k candidate, t candidate covariate, p point.
#include "fast/search.h"

#include <cmath>

#include "fast/search_kernels.h"
#include "tork.h"
#include "tree/split_common.h"
#include "util/host.h"
#include "util/threads.h"

namespace tork {
namespace fast {

namespace {

using std::int64_t;

template <Loss L>
using Rule = LossRule<L>;

struct NodeView {
  const Range &range;
  const int *obs, *len;
  bool dense;  // score over every observation
};

// Binary divisors, or a one that squared error never reads.
inline double divisorAt(const SearchData &s, int i) { return s.c != nullptr ? s.c[i] : 1.0; }

// The memberships L = left/M and R = right/M of run u.
inline void runProbs(const NodeView &v, const int *nl, int64_t u, double Md, double *left,
                     double *right) {
  *left = static_cast<double>(nl[u]) / Md;
  *right = static_cast<double>(v.len[u] - nl[u]) / Md;
}

template <Loss L>
void childSizes(const SearchData &s, const NodeView &v, const int *nl, double *leftSize,
                double *rightSize) {
  const double Md = s.M;
  double left = 0.0, right = 0.0;
  if (!v.dense) {
    for (int64_t u = 0; u < v.range.runs; u++) {
      double a, b;
      runProbs(v, nl, u, Md, &a, &b);
      left += Rule<L>::sizeTerm(s.wRun[u], a);
      right += Rule<L>::sizeTerm(s.wRun[u], b);
    }
  } else {
    int64_t u = 0;
    for (int i = 0; i < s.n; i++) {
      double a = 0.0, b = 0.0;
      if (u < v.range.runs && v.obs[u] == i) runProbs(v, nl, u++, Md, &a, &b);
      left += Rule<L>::sizeTerm(s.w[i], a);
      right += Rule<L>::sizeTerm(s.w[i], b);
    }
  }
  *leftSize = left;
  *rightSize = right;
}

// Child values and gain of one accepted candidate whose counts are in nl.
template <Loss L>
void score(const SearchData &s, const NodeView &v, const int *nl, double value, double rss,
           Candidate *k) {
  const double Md = s.M;
  SplitSums sums;
  if (!v.dense) {
    for (int64_t u = 0; u < v.range.runs; u++) {
      double a, b;
      runProbs(v, nl, u, Md, &a, &b);
      const double c = s.cRun[u];
      addSplitTerms(sums, s.wRun[u], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.rRun[u]);
    }
  } else {
    int64_t u = 0;
    for (int i = 0; i < s.n; i++) {
      double a = 0.0, b = 0.0;
      if (u < v.range.runs && v.obs[u] == i) runProbs(v, nl, u++, Md, &a, &b);
      const double c = divisorAt(s, i);
      addSplitTerms(sums, s.w[i], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.r[i]);
    }
  }
  double lv, rv;
  childValues(sums, s.lambda, value, &lv, &rv);
  k->leftValue = lv;
  k->rightValue = rv;

  // The residual sum after the split runs over every observation in index
  // order; outside the node its term is the precomputed w r^2 while both
  // child values are finite (0 * value is a zero then).
  double after = 0.0;
  int64_t u = 0;
  if (!v.dense && std::isfinite(lv) && std::isfinite(rv)) {
    for (int i = 0; i < s.n; i++) {
      if (u < v.range.runs && v.obs[u] == i) {
        double a, b;
        runProbs(v, nl, u, Md, &a, &b);
        const double c = s.cRun[u];
        after += rssAfterTerm(s.wRun[u], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.rRun[u],
                              lv, rv);
        u++;
      } else {
        after += s.outTerm[i];
      }
    }
  } else {
    for (int i = 0; i < s.n; i++) {
      double a = 0.0, b = 0.0;
      if (u < v.range.runs && v.obs[u] == i) runProbs(v, nl, u++, Md, &a, &b);
      const double c = divisorAt(s, i);
      after += rssAfterTerm(s.w[i], Rule<L>::scaled(a, c), Rule<L>::scaled(b, c), s.r[i], lv, rv);
    }
  }
  k->gain = rss - after;
}

const double *columnOf(const SearchData &s, int var) {
  return var < s.nErrCov ? nullptr : s.xCol[var];
}

// Scores a group of candidates of one covariate in one pass per kind of
// sum, W lanes; a lane whose child values are not finite is scored over
// every observation.
template <Loss L, int W>
void scoreGroup(const SearchData &s, const NodeView &v, double value, double rss, Candidate *group,
                int count, int *nl) {
  double pt[W], lv[W], rv[W], gain[W];
  bool finite[W];
  double points[W];
  for (int c = 0; c < count; c++) points[c] = group[c].point;
  kernels::padPoints<W>(points, count, pt);
  const int var = group[0].var;
  const double *col = columnOf(s, var);
  kernels::laneScores<L, W>(s, v.range, var, col, pt, value, rss, lv, rv, gain, finite);
  for (int c = 0; c < count; c++) {
    if (finite[c]) {
      group[c].leftValue = lv[c];
      group[c].rightValue = rv[c];
      group[c].gain = gain[c];
    } else {
      countLeft(*s.mb, v.range, var, col, group[c].point, nl);
      score<L>(s, v, nl, value, rss, group + c);
    }
  }
}

// Scores a batch of accepted candidates and folds them into best in
// candidate order with the plain rule. Candidates of one covariate are
// adjacent; each group of them is scored on one thread (every candidate's
// sums are its own).
template <Loss L>
void scoreBatch(SearchData &s, const NodeView &v, double value, double rss, int count,
                NodeResult *res) {
  Members &mb = *s.mb;
  // Groups: at most kScoreLanes adjacent candidates of one covariate.
  int *groupStart = s.groupStart, groups = 0;
  for (int k = 0; k < count; k++)
    if (k == 0 || s.cand[k].var != s.cand[k - 1].var || k - groupStart[groups - 1] == kScoreLanes)
      groupStart[groups++] = k;
  groupStart[groups] = count;
  const int64_t work = count * (s.n + (v.range.end - v.range.begin));
  int threads = usableThreads(s.nThreads) < groups ? usableThreads(s.nThreads) : groups;
  if (work < 2 * kParallelWork) threads = 1;
  auto scoreOne = [&](int g, int worker) {
    int *nl = s.nLeftThread + static_cast<int64_t>(worker) * s.n;
    Candidate *group = s.cand + groupStart[g];
    const int size = groupStart[g + 1] - groupStart[g];
    if (v.dense) {
      for (int k = 0; k < size; k++) {
        countLeft(mb, v.range, group[k].var, columnOf(s, group[k].var), group[k].point, nl);
        score<L>(s, v, nl, value, rss, group + k);
      }
    } else {
      scoreGroup<L, kScoreLanes>(s, v, value, rss, group, size, nl);
    }
  };
  s.team->run(groups, threads, scoreOne);
  for (int k = 0; k < count; k++) {
    // The first accepted point is kept whatever its gain; a later one only
    // when strictly better, so ties and NaN gains never replace.
    if (!res->split) {
      res->best = s.cand[k];
      res->split = true;
    } else if (s.cand[k].gain > res->best.gain) {
      res->best = s.cand[k];
    }
  }
}

}  // namespace

template <Loss L>
NodeResult searchNode(SearchData &s, const Range &range, const double *lower, const double *upper,
                      double value) {
  const int n = s.n;
  const double Md = s.M;
  double *r = s.r;
  const int *obs = s.mb->runObs + range.begin, *len = s.mb->runLen + range.begin;
  auto divisorOf = [&](int i) { return divisorAt(s, i); };

  // 1. The node's rss, its contribution still removed.
  double rss = 0.0;
  for (int i = 0; i < n; i++) rss += s.w[i] * (r[i] * r[i]);

  // 2. Add the node's contribution back; the terms of observations outside
  // the node for the gains, the node's runs gathered.
  bool finite = s.weightsFinite && s.divisorsFinite;
  {
    int64_t u = 0;
    for (int i = 0; i < n; i++) {
      double prob = 0.0;
      const bool inside = u < range.runs && obs[u] == i;
      if (inside) prob = static_cast<double>(len[u]) / Md;
      const double c = divisorOf(i);
      r[i] = r[i] + Rule<L>::contribution(value, prob, c);
      s.outTerm[i] = s.w[i] * (r[i] * r[i]);
      if (!std::isfinite(r[i])) finite = false;
      if (inside) {
        s.wRun[u] = s.w[i];
        s.rRun[u] = r[i];
        s.cRun[u] = c;
        u++;
      }
    }
  }
  const NodeView view{range, obs, len, !finite};

  // 3, 4. Candidate covariates: their uniforms come before any point's.
  sampleWOR(s.nCov, s.nTryCov, s.covIdx, s.seed);
  NodeResult res;

  // 5. Points drawn in the node's box, redrawn until both children are large
  // enough; the draw after maxTries is discarded unscored. Sizes decide
  // acceptance; accepted points are scored in batches.
  const int64_t tryWork = (range.end - range.begin) + range.runs + 64;
  int pending = 0;
  for (int t = 0; t < s.nTryCov; t++) {
    const int var = s.covIdx[t];
    const double *col = columnOf(s, var);
    const double lo = lower[var], hi = upper[var];
    // Every point still open needs at least one more draw, so drawing as
    // many uniforms as points are open takes exactly the uniforms the
    // plain search takes; their sizes come from one pass over the node.
    int p = 0, k = 0;  // the open point, its draws so far
    while (p < s.nTryPoint) {
      const int open = s.nTryPoint - p;
      const int lanes = open < kTryLanes ? open : kTryLanes;
      double points[kTryLanes], leftSize[kTryLanes], rightSize[kTryLanes];
      for (int c = 0; c < lanes; c++) {
        s.poll->spend(tryWork);
        points[c] = host::uniform() * (hi - lo) + lo;
      }
      if (view.dense || s.maxTries <= 0) {
        for (int c = 0; c < lanes && s.maxTries > 0; c++) {
          countLeft(*s.mb, range, var, col, points[c], s.nLeft);
          childSizes<L>(s, view, s.nLeft, &leftSize[c], &rightSize[c]);
        }
      } else if (lanes <= 4) {
        double pt[4], ls[4], rs[4];
        kernels::padPoints<4>(points, lanes, pt);
        kernels::pointSizes<L, 4>(s, range, var, col, pt, ls, rs);
        for (int c = 0; c < lanes; c++) {
          leftSize[c] = ls[c];
          rightSize[c] = rs[c];
        }
      } else {
        double pt[kTryLanes];
        kernels::padPoints<kTryLanes>(points, lanes, pt);
        // Two lanes per thread on a large node; every lane is still its own
        // sum, added in the same order.
        const int pairs = (lanes + 1) / 2;
        int threads = usableThreads(s.nThreads) < pairs ? usableThreads(s.nThreads) : pairs;
        if ((range.end - range.begin + range.runs) * lanes < 8 * kParallelWork) threads = 1;
        if (threads == 1) {
          kernels::pointSizes<L, kTryLanes>(s, range, var, col, pt, leftSize, rightSize);
        } else {
          s.team->run(pairs, threads, [&](int g, int) {
            kernels::pointSizes<L, 2>(s, range, var, col, pt + 2 * g, leftSize + 2 * g,
                                      rightSize + 2 * g);
          });
        }
      }
      for (int c = 0; c < lanes; c++) {
        k++;
        // The draw after maxTries is discarded.
        if (k > s.maxTries) {
          p++;
          k = 0;
          continue;
        }
        // A size that is not a number fails both comparisons.
        if (leftSize[c] >= s.minChildSize && rightSize[c] >= s.minChildSize) {
          Candidate &cand = s.cand[pending++];
          cand.var = var;
          cand.point = points[c];
          cand.leftSize = leftSize[c];
          cand.rightSize = rightSize[c];
          if (pending == s.candCapacity) {
            scoreBatch<L>(s, view, value, rss, pending, &res);
            pending = 0;
          }
          p++;
          k = 0;
        }
      }
    }
  }
  if (pending > 0) scoreBatch<L>(s, view, value, rss, pending, &res);

  // 6. Remove the outcome's contribution: the two children, or the node.
  int64_t u = 0;
  if (res.split) {
    const Candidate &b = res.best;
    countLeft(*s.mb, range, b.var, columnOf(s, b.var), b.point, s.nLeft);
    for (int i = 0; i < n; i++) {
      double a = 0.0, bb = 0.0;
      if (u < range.runs && obs[u] == i) runProbs(view, s.nLeft, u++, Md, &a, &bb);
      r[i] = Rule<L>::removeChildren(r[i], a, b.leftValue, bb, b.rightValue, divisorOf(i));
    }
  } else {
    for (int i = 0; i < n; i++) {
      double prob = 0.0;
      if (u < range.runs && obs[u] == i) prob = static_cast<double>(len[u++]) / Md;
      r[i] = r[i] - Rule<L>::contribution(value, prob, divisorOf(i));
    }
  }
  return res;
}

template NodeResult searchNode<Loss::LS>(SearchData &, const Range &, const double *,
                                         const double *, double);
template NodeResult searchNode<Loss::Binary>(SearchData &, const Range &, const double *,
                                             const double *, double);

}  // namespace fast
}  // namespace tork
