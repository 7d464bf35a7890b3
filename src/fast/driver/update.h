// The fitted-value update of the threaded loop, yPredUpdate's sums.
#ifndef TORK_FAST_DRIVER_UPDATE_H
#define TORK_FAST_DRIVER_UPDATE_H

#include "fast/driver/records.h"

namespace tork {
namespace fast {

// fit[i] = (sum over draws of the leaf value) / M + fit[i], clamped under the
// binary loss, for the tree just grown (constantTree: the first one).
void yPredUpdate(TrainState &f, bool constantTree);

}  // namespace fast
}  // namespace tork

#endif
