// What the training entries share beyond the public header: the argument
// checks every training entry runs before it draws or writes anything.
#ifndef TORK_DRIVER_TRAIN_H
#define TORK_DRIVER_TRAIN_H

#include "util/checks.h"

namespace tork {

// False, with the message in chk, when the call breaks a precondition of the
// boosting loop.
bool checkTrainArgs(ArgCheck &chk, int nObs, int nCov, int nErrCov, int nTrees, int maxDepth,
                    int nTryCov, int method, int freshDraws, int nMC, int nComp,
                    const double *compProb);

}  // namespace tork

#endif
