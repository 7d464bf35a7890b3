// The split rule of the threaded engine's trees with a learned side for a
// missing value: NaN goes left where a split says so, else right as the
// plain rule (tree/split_rule.h) sends it; every other value as there.
#ifndef TORK_FAST_TREE_SPLIT_RULE_H
#define TORK_FAST_TREE_SPLIT_RULE_H

#include <cmath>

#include "tree/split_rule.h"

namespace tork {
namespace fast {

inline bool goesLeftOrMissing(double point, double x, bool missingLeft) {
  return goesLeft(point, x) || (missingLeft && std::isnan(x));
}

}  // namespace fast
}  // namespace tork

#endif
