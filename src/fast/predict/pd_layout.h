// The layout of the threaded partial dependence: each tree as its leaves'
// terms w*value in breadth-first order with the decisions on the chosen
// covariates that reach them (a key of one bit per chosen split), or, for a
// tree with more chosen splits than a key holds, as wide nodes walked the
// plain way. A leaf's weight is the product of the shares on its path, in
// path order, whatever the grid point: only the decisions depend on it. t
// is a table tree, a a node, e a chosen split.
#ifndef TORK_FAST_PREDICT_PD_LAYOUT_H
#define TORK_FAST_PREDICT_PD_LAYOUT_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/buffer.h"

namespace tork {
namespace fast {
namespace pd {

using std::int64_t;
using std::uint64_t;

// Up to this many splits on chosen covariates, a tree's decisions fit a key.
constexpr int kKeyBits = 64;

struct Decision {
  double point;
  int index;  // position in the grid point
};

// Bit e of a key is 1 when chosen split e sends the grid point right; a leaf
// is reached when key & care == need.
struct LeafTerm {
  double term;
  uint64_t care, need;
};

// A node of a tree with more chosen splits than a key holds, walked as the
// plain traversal does; children at child and child + 1.
struct WideNode {
  double point, share, value;
  int child;
  int pdIndex;  // position in the grid point; -1 not chosen, -2 leaf
};

// A growing array whose appends do not check: room is made first, for a
// whole tree at a time.
template <class T>
struct Appender {
  tork::Buffer<T> items;
  int64_t count = 0, capacity = 0;
  void makeRoom(int64_t more) {
    if (count + more <= capacity) return;
    const int64_t grown = std::max(count + more, 2 * capacity);
    tork::Buffer<T> bigger(grown);
    if (count > 0) std::memcpy(bigger.get(), items.get(), count * sizeof(T));
    items = std::move(bigger);
    capacity = grown;
  }
  void push(const T &item) { items[count++] = item; }
  const T *data() const { return items; }
  int64_t size() const { return count; }
};

struct PdForest {
  int64_t trees = 0;
  std::vector<int64_t> splitStart, leafStart, wideStart;  // trees + 1 each
  Appender<Decision> split;
  Appender<LeafTerm> leaf;
  std::vector<WideNode> wide;
  int maxWide = 0;
};

// Scratch of one tree's nodes in breadth-first order.
struct TreeScratch {
  std::vector<int64_t> rows;
  std::vector<int> level, pd, child;
  std::vector<double> share, w;
  std::vector<uint64_t> care, need;
  explicit TreeScratch(int64_t room)
      : rows(room), level(room), pd(room), child(room), share(room), w(room), care(room),
        need(room) {}
};

// One tree's leaves and chosen splits, or its wide nodes, appended to f;
// false when the breadth-first renumbering cannot express it.
bool layOutTree(PdForest &f, int64_t root, int64_t room, const int *nodeInt,
                const double *nodeReal, int64_t R, const int *pdVars, int nPdVars,
                TreeScratch &ts);

// Table trees firstTree..lastTree (0-based); false when some tree is one the
// breadth-first renumbering cannot express (the caller then takes the plain
// path). May throw std::bad_alloc.
bool layOutForest(PdForest &f, int64_t firstTree, int64_t lastTree, const int *nodeInt,
                  const double *nodeReal, const int *treeStart, const int *treeEnd,
                  int rowStride, const int *pdVars, int nPdVars);

}  // namespace pd
}  // namespace fast
}  // namespace tork

#endif
