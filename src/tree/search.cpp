// Randomized split search of one node: one procedure for both
// losses, which differ in the evaluation routine and in a node's
// contribution to the working response. i observation, t candidate
// covariate, p split point of a covariate, k draws of one point.
#include <cstdint>

#include "util/host.h"
#include "util/interrupt.h"
#include "tork.h"
#include "tree/loss.h"
#include "tree/split_common.h"

using tork::Loss;

namespace {

void search(NodeRec *node, SplitRec *best, int mode, DatAndOpt *d, Loss loss) {
  const int n = d->nObs;
  double *r = d->resid;

  // 1. The node's rss, its contribution still removed.
  double rss = 0.0;
  for (int i = 0; i < n; i++)
    if (d->inBag[i] == 0) rss += d->w[i] * (r[i] * r[i]);
  node->rss = rss;

  // 2. Add the node's contribution back.
  for (int i = 0; i < n; i++)
    r[i] = r[i] + tork::contribution(loss, node->value, node->prob[i],
                                     tork::divisor(loss, d, i));

  // 3, 4. Candidate covariates: their uniforms come before any point's.
  sampleWOR(d->nCov, d->nTryCov, d->covIdx, &d->seedState);
  d->splitFound = 0;

  // 5. Points drawn in the node's box, redrawn until both children are
  // large enough; the draw after maxTries is evaluated and discarded.
  SplitRec cand = {};
  cand.leftProb = d->leftProbWork;
  cand.rightProb = d->rightProbWork;
  // A huge maxTries must not make the search deaf to the user.
  tork::InterruptPoll poll;
  const std::int64_t tryWork = static_cast<std::int64_t>(n) * d->nMC + 3 * std::int64_t(n) + 64;
  for (int t = 0; t < d->nTryCov; t++) {
    const int var = d->covIdx[t];
    for (int p = 0; p < d->nTryPoint; p++) {
      int k = 0;
      for (;;) {
        poll.spend(tryWork);
        k++;
        const double lo = node->lower[var], hi = node->upper[var];
        const double point = tork::host::uniform() * (hi - lo) + lo;
        cand.var = var;
        cand.point = point;
        if (loss == Loss::Binary)
          splitPoint_binary(point, var, node, r, &cand, mode, d);
        else
          splitPointLS(point, var, node, r, &cand, mode, d);
        if (k > d->maxTries) break;
        // A size that is not a number fails both comparisons.
        if (cand.leftSize >= d->minChildSize && cand.rightSize >= d->minChildSize) {
          // The first accepted point is kept whatever its gain; a later one
          // only when strictly better, so ties and NaN gains never replace.
          if (d->splitFound == 0) {
            copySplit(best, &cand, d);
            d->splitFound = 1;
          } else if (cand.gain > best->gain) {
            copySplit(best, &cand, d);
          }
          break;
        }
      }
    }
  }

  // 6. Remove the outcome's contribution: the two children, or the node.
  if (d->splitFound != 0) {
    for (int i = 0; i < n; i++)
      r[i] = tork::removeChildren(loss, r[i], best->leftProb[i], best->leftValue,
                                  best->rightProb[i], best->rightValue,
                                  tork::divisor(loss, d, i));
  } else {
    for (int i = 0; i < n; i++)
      r[i] = r[i] - tork::contribution(loss, node->value, node->prob[i],
                                       tork::divisor(loss, d, i));
  }
}

}  // namespace

extern "C" {

void splitterDriver(NodeRec *node, SplitRec *best, int mode, DatAndOpt *d) {
  if (tork::lossOfMethod(d->method) == Loss::Binary)
    splitter_binary(node, best, mode, d);
  else
    splitterLS(node, best, mode, d);
}

void splitterLS(NodeRec *node, SplitRec *best, int mode, DatAndOpt *d) {
  search(node, best, mode, d, Loss::LS);
}

void splitter_binary(NodeRec *node, SplitRec *best, int mode, DatAndOpt *d) {
  search(node, best, mode, d, Loss::Binary);
}

// Elements, never pointers: best keeps its own arrays.
void copySplit(SplitRec *dst, const SplitRec *src, DatAndOpt *d) {
  dst->gain = src->gain;
  dst->var = src->var;
  dst->point = src->point;
  dst->leftValue = src->leftValue;
  dst->rightValue = src->rightValue;
  dst->leftSize = src->leftSize;
  dst->rightSize = src->rightSize;
  for (int i = 0; i < d->nObs; i++) {
    dst->leftProb[i] = src->leftProb[i];
    dst->rightProb[i] = src->rightProb[i];
  }
}

}  // extern "C"
