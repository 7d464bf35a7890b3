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

  // Positions the outputs after iterations 0..t0-1 of an earlier call, as
  // one call would have left them.
  void resumeAt(int t0) {
    nextRow = t0 > 0 ? treeEnd[t0 - 1] + 1 : 0;
    saveCount = 0;
    for (int t = 0; t < t0; t++)
      if (t == saveIter[saveCount]) saveCount++;
  }
};

// False, with the message in chk, when iterations firstIter..lastIter-1 of
// nTrees cannot continue the table: the earlier trees must end where
// treeEnd says, inside their share of the table.
bool checkTrainRange(ArgCheck &chk, int firstIter, int lastIter, int nTrees, int maxDepth,
                     const int *treeEnd);

// The plain boosting loop of torkLWC over iterations firstIter..lastIter-1.
// fitState (nObs values, or null for zeros at firstIter 0) holds the fitted
// values before the first iteration and receives them after the last; at
// firstIter 0 they are the fit the constant first tree starts from.
void trainPlainRange(const char *entry, double *y, double *xObs, double *w, int *nObs,
                     int *nCov, int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                     int *nTryCov, int *minSplitSize, int *minChildSize, int *nTryPoint,
                     int *method, int *freshDraws, int *nMC, int *nComp, double *compProb,
                     double *compMean, double *compChol, int *entryMark, int *nodeInt,
                     double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                     int *saveIter, double *savedFit, int *maxTries, int *seed, int firstIter,
                     int lastIter, double *fitState);

// Writes tree t (nodeCount nodes from root) into the table, and the fitted
// values into savedFit when t is the next saved iteration. d may be null.
void recordTree(TrainOutputs &out, int t, NodeRec *root, int nodeCount, DatAndOpt *d,
                const double *fit, int nObs);

}  // namespace tork

#endif
