// The compact node layout the fast prediction and partial dependence walk:
// built once per call from the flat column-major table, per tree a
// contiguous run of nodes renumbered breadth-first so that the two children
// of a node are adjacent (left at child, right at child + 1).
#ifndef TORK_FAST_COMPACT_H
#define TORK_FAST_COMPACT_H

#include <cstdint>
#include <vector>

namespace tork {
namespace fast {

// A split goes to child + !(point >= x[var]): a tie goes left, NaN right. A
// leaf has point NaN and child = its own index - 1, so a walk of fixed length
// stays on it; its var is the root's, a covariate every walk of the tree
// reads anyway.
struct CompactNode {
  double point;
  int var;
  int child;
};

// Table trees firstTree .. firstTree + trees - 1 (0-based).
struct CompactForest {
  std::int64_t firstTree = 0;
  std::int64_t trees = 0;
  std::vector<std::int64_t> offset;  // trees + 1: first node of each tree
  std::vector<int> depth;            // split levels on the longest path
  std::vector<CompactNode> nodes;
  std::vector<double> value;         // the value column, per node
  // For partial dependence only: the left child's share of the weight, the
  // position in the grid point of the split's covariate (-1 none, -2 leaf).
  std::vector<double> share;
  std::vector<int> pdIndex;
  // Per node, 1 where a split sends a missing (NaN) value left; empty when
  // NaN goes right everywhere.
  std::vector<unsigned char> missingLeft;
  int maxNodes = 0;                  // of any one tree

  const CompactNode *tree(std::int64_t t) const { return nodes.data() + offset[t - firstTree]; }
};

// Builds the layout of table trees firstTree .. lastTree (0-based, none when
// lastTree < firstTree). Returns false when some tree is not one the layout
// can express exactly: a row outside the table, a marker between -10 and -1,
// more nodes reachable than the tree's rows (a cycle or shared children), or
// trees that together span more rows than the table (overlapping trees).
// The caller then takes the plain path, which reads the table as it is.
// pdVars (nPdVars entries) is read only with forPD; missingLeft (rowStride
// flags, or null) gives each split's side for NaN. May throw
// std::bad_alloc.
bool buildCompact(CompactForest &f, std::int64_t firstTree, std::int64_t lastTree,
                  const int *nodeInt, const double *nodeReal, const int *treeStart,
                  const int *treeEnd, int rowStride, bool forPD, const int *pdVars = nullptr,
                  int nPdVars = 0, const int *missingLeft = nullptr);

// The rows of the tree rooted at row root, breadth-first (children in the
// order left, right) into rows[0..room-1], with their levels below the root
// and the deepest level; returns their count, or -1 when the layout cannot
// express the tree: a row outside the table, a marker between -10 and -1,
// or more than room nodes.
std::int64_t breadthFirstRows(std::int64_t root, std::int64_t room, const int *nodeInt,
                              std::int64_t rowStride, std::int64_t *rows, int *level,
                              int &depth);

// The room of table tree t: its rows (at least 1), at most the table's.
std::int64_t treeRoom(const int *treeStart, const int *treeEnd, std::int64_t t, int rowStride);

}  // namespace fast
}  // namespace tork

#endif
