// The split rule of every tree, in both engines and every walk: a value goes
// left when the split point is at least it, so a tie goes left and NaN
// (never at most a point) goes right. The lane kernels apply the same
// ordered comparison a vector at a time (fast/tree/search_kernels.h).
#ifndef TORK_TREE_SPLIT_RULE_H
#define TORK_TREE_SPLIT_RULE_H

namespace tork {

inline bool goesLeft(double point, double x) { return point >= x; }

}  // namespace tork

#endif
