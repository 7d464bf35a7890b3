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

// The training entries' arguments, decoded once: the plain and threaded
// loops read them from here. The counts are the caller's values; the arrays
// are the caller's.
struct TrainArgs {
  const char *entry = nullptr;
  double *y = nullptr, *xObs = nullptr, *w = nullptr;
  int nObs = 0, nCov = 0, nErrCov = 0, nTrees = 0;
  double lambda = 0.0;
  int maxDepth = 0, nTryCov = 0, minSplitSize = 0, minChildSize = 0, nTryPoint = 0;
  int method = 0, freshDraws = 0, nMC = 0, nComp = 0;
  double *compProb = nullptr, *compMean = nullptr, *compChol = nullptr;
  int *entryMark = nullptr, *nodeInt = nullptr;
  double *nodeReal = nullptr;
  int *treeStart = nullptr, *treeEnd = nullptr, *rowStride = nullptr;
  int *saveIter = nullptr;
  double *savedFit = nullptr;
  int maxTries = 0, seed = 0;
  // The threaded loop's own.
  int nThreads = 1, inversionNormals = 0;
  // Iterations firstIter..lastIter-1; fitState (nObs values, or null for
  // zeros at firstIter 0) holds the fitted values before the first and
  // receives them after the last; at firstIter 0 they are the fit the
  // constant first tree starts from.
  int firstIter = 0, lastIter = 0;
  double *fitState = nullptr;
};

// torkLWC's 31 arguments (argument 27 left out), over every iteration.
TrainArgs decodeTrainArgs(const char *entry, double *y, double *xObs, double *w, int *nObs,
                          int *nCov, int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                          int *nTryCov, int *minSplitSize, int *minChildSize, int *nTryPoint,
                          int *method, int *freshDraws, int *nMC, int *nComp, double *compProb,
                          double *compMean, double *compChol, int *entryMark, int *nodeInt,
                          double *nodeReal, int *treeStart, int *treeEnd, int *rowStride,
                          int *saveIter, double *savedFit, int *maxTries, int *seed);

// The first failed precondition of a training call, in chk.
void checkTrain(ArgCheck &chk, const TrainArgs &a);

// The plain boosting loop of torkLWC.
void trainPlain(const TrainArgs &a);

// The same from the arguments as torkLWC takes them, over iterations
// firstIter..lastIter-1.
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
