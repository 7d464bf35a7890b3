// What the training entries share beyond the public header: the argument
// checks every training entry runs before it draws or writes anything.
#ifndef TORK_DRIVER_TRAIN_H
#define TORK_DRIVER_TRAIN_H

#include "tork.h"
#include "util/checks.h"

namespace tork {

// False, with the message in chk, when the call breaks a precondition of the
// boosting loop.
bool checkTrainArgs(ArgCheck &chk, int nObs, int nCov, int nErrCov, int nTrees, int maxDepth,
                    int nTryCov, int method, int freshDraws, int nMC, int nComp,
                    const double *compProb);

// The caller's outputs of a training call, and how far the loop has
// written them.
struct TrainOutputs {
  int *nodeInt;
  double *nodeReal;
  int stride;
  int *treeStart;
  int *treeEnd;
  const int *saveIter;  // ends with a value that no later iteration matches
  double *savedFit;
  int nextRow = 0;
  int saveCount = 0;
};

// Writes tree t (nodeCount nodes from root) into the table, and the fitted
// values into savedFit when t is the next saved iteration. d may be null.
void recordTree(TrainOutputs &out, int t, NodeRec *root, int nodeCount, DatAndOpt *d,
                const double *fit, int nObs);

}  // namespace tork

#endif
