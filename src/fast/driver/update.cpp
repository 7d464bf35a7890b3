// The fitted-value update of the threaded loop. i observation, j draw, s
// node slot, k chunk of observations.
#include "fast/driver/update.h"

#include <cstdint>

#include "tork.h"
#include "tree/loss.h"
#include "fast/tree/split_rule.h"
#include "util/threads.h"

namespace tork {
namespace fast {

using std::int64_t;

// With the training draws the leaf of every draw is known from the member
// lists; fresh draws walk the tree.
void yPredUpdate(TrainState &f, bool constantTree) {
  const int n = f.n, M = f.M;
  const double Md = M;
  const Loss loss = lossOfMethod(f.method);
  const int threads = f.mb.nPairs >= kParallelWork ? usableThreads(f.nThreads) : 1;
  double *fit = f.fit;
  // Observations in a few chunks per worker, each on one worker.
  const int chunks = threads == 1 ? 1 : 4 * threads;
  auto chunkStart = [&](int k) { return static_cast<int>(static_cast<int64_t>(n) * k / chunks); };
  if (constantTree) {
    double s = 0.0;
    for (int j = 0; j < M; j++) s += f.pool.node(0)->value;
    for (int i = 0; i < n; i++) {
      fit[i] = s / Md + fit[i];
      if (f.method == 2) fit[i] = clampFit(loss, fit[i]);
    }
    return;
  }
  if (f.freshDraws == 0) {
    // Leaves hold disjoint members, so they are labelled on any thread.
    std::uint64_t *leafOf = f.mb.scratch;
    const int *pair = f.mb.pair;
    const TreePool &tree = f.pool;
    f.team->run(tree.nNodes, threads, [&](int s, int) {
      if (tree.info(s).split) return;
      const Range &r = tree.info(s).range;
      for (int64_t m = r.begin; m < r.end; m++) leafOf[pair[m]] = static_cast<std::uint64_t>(s);
    });
    const NodeRec *pool = f.pool.node(0);
    f.team->run(chunks, threads, [&](int k, int) {
      for (int i = chunkStart(k); i < chunkStart(k + 1); i++) {
        const std::uint64_t *leaves = leafOf + static_cast<int64_t>(i) * M;
        double s = 0.0;
        for (int j = 0; j < M; j++) s += pool[leaves[j]].value;
        fit[i] = s / Md + fit[i];
        if (f.method == 2) fit[i] = clampFit(loss, fit[i]);
      }
    });
    return;
  }
  const int64_t nPairs = f.mb.nPairs;
  const double *fresh = f.fresh;
  const int q = f.q;
  double *const *xCol = f.xCol;
  const NodeRec *root = f.pool.node(0);
  f.team->run(chunks, threads, [&](int c, int) {
    for (int i = chunkStart(c); i < chunkStart(c + 1); i++) {
      double s = 0.0;
      for (int j = 0; j < M; j++) {
        const int64_t k = static_cast<int64_t>(i) * M + j;
        const NodeRec *node = root;
        while (node->splitVar >= TORK_READ_SPLIT_MIN) {
          const int var = node->splitVar;
          const double v = var < q ? fresh[var * nPairs + k] : xCol[var][i];
          const bool missingLeft = f.pool.info(static_cast<int>(node - root)).missingLeft;
          node = goesLeftOrMissing(node->splitPoint, v, missingLeft) ? node->left : node->right;
        }
        s += node->value;
      }
      fit[i] = s / Md + fit[i];
      if (f.method == 2) fit[i] = clampFit(loss, fit[i]);
    }
  });
}

}  // namespace fast
}  // namespace tork
