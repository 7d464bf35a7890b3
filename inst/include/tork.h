/* tork: boosted regression trees with covariates measured with error.
 * Public C interface: the records of one training call and every exported
 * routine. Usable from C and C++. Counts are 32-bit ints, reals 64-bit
 * doubles; observations, covariates and table rows are 0-based, node ids and
 * tree numbers at the host boundary 1-based. All storage is the process heap
 * (malloc/free); caller arrays are never released.
 *
 * Running out of memory: the routines that return a new array or node
 * return null; every other routine that allocates (records, draws, tree
 * growing and walks, sample, sampleWOR, the resampling helpers, partial
 * dependence) throws std::bad_alloc, which only C++ callers can catch. The
 * eight host entries catch it, release everything and raise an R error.
 * The split search (splitterDriver, splitterLS, splitter_binary, buildTree)
 * asks the host about interrupts now and then and throws tork::Interrupted
 * (util/interrupt.h) when the user has interrupted; torkLWC catches it.
 * The sampling, Monte Carlo, prediction and partial-dependence host entries
 * answer an interrupt themselves: they release everything, hand the
 * generator back and raise an R error naming the entry. */
#ifndef TORK_H
#define TORK_H

#include <math.h>
#include <stdint.h>

#if defined(_WIN32)
#define TORK_EXPORT
#else
#define TORK_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NodeRec NodeRec;
typedef struct SplitRec SplitRec;
typedef struct NodeQueueCell NodeQueueCell;
typedef struct ForestCell ForestCell;
typedef struct DatAndOpt DatAndOpt;

/* A tree node. Nodes live in the training call's pool and are reused from
 * tree to tree; left/right are meaningful only while splitVar >= 0. */
struct NodeRec {
  int depth;          /* 1 at a root */
  NodeRec *parent;    /* null at a root */
  NodeRec *left;      /* null on a leaf */
  NodeRec *right;     /* null on a leaf */
  int id;             /* 1-based creation order within the tree; pool slot id-1 */
  int parentId;       /* 0: root of a grown tree; -99: root of the constant tree */
  int splitVar;       /* 0-based covariate; -70 unsplit grown root; -99 other leaf */
  double splitPoint;  /* values <= splitPoint go left; -99.0 on a leaf */
  double gain;        /* rss decrease of the split; -99.0 on a leaf */
  double rss;         /* weighted sum of squared working responses, when searched */
  double tss;         /* constant tree only */
  double *prob;       /* owned, nObs: membership probability of each observation */
  double value;
  double size;        /* method 1: weighted expected count; method 2: unweighted */
  double *upper;      /* owned, nCov: upper box edge per covariate */
  double *lower;      /* owned, nCov: lower box edge per covariate */
};

/* A candidate or chosen split. */
struct SplitRec {
  double gain;
  int var;            /* 0-based covariate */
  double point;       /* values <= point go left */
  double *leftProb;   /* nObs; owned by bestSplit, borrowed scratch in a candidate */
  double *rightProb;  /* nObs; as leftProb */
  double leftValue;
  double rightValue;
  double leftSize;
  double rightSize;
};

/* FIFO cell of every breadth-first walk; one heap cell per queued node. */
struct NodeQueueCell {
  NodeRec *node;
  NodeQueueCell *next;  /* null at the tail */
};

/* Cell of a list of in-memory trees; walkers take a count, not a null end. */
struct ForestCell {
  ForestCell *next;
  int64_t spare;        /* never read */
  NodeRec *root;
  int nodeCount;
};

/* Data, settings and working storage of one training call. "borrowed"
 * arrays belong to the caller; everything else is owned and released by
 * freeDatAndOpt2. Draw j of observation i is index i*nMC + j. */
struct DatAndOpt {
  double *y;              /* borrowed, nObs */
  double *resid;          /* nObs: working response */
  double **xCol;          /* nCov pointers, each borrowed: column j of the covariates */
  double *fit;            /* nObs */
  double *xMin;           /* nCov: observed minimum per covariate */
  double *xMax;           /* nCov: observed maximum per covariate */
  int nObs;
  int nCov;
  int *inBag;             /* nObs: 0 takes part in the sums; training keeps all 0 */
  double *w;              /* borrowed, nObs: weights */
  int nNodes;             /* nodes of the tree just built */
  int nErrCov;            /* covariates 0..nErrCov-1 are error-prone */
  int seedState;          /* -seed; passed to the samplers, never read */
  int nComp;
  double **compProb;      /* nObs vectors of nComp: compProb[i][k] */
  double **compMean;      /* nObs*nComp vectors of nErrCov: compMean[i*nComp+k][l] */
  double **compChol;      /* nComp row-major nErrCov x nErrCov factors: [k][l*nErrCov+m] */
  int nMC;
  double **mcX;           /* nObs*nMC vectors of nErrCov: the training draws */
  int *mcNode;            /* nObs*nMC: id of the current leaf holding each draw */
  ForestCell *forest;     /* null in training */
  int nTrees;
  double lambda;          /* ridge penalty of node values */
  int nTryCov;
  double minSplitSize;
  double minChildSize;
  int maxDepth;
  int nTryPoint;
  int useMC;              /* always 1: memberships from the draws */
  int method;             /* 1 squared error, 2 binary on the probability scale
                           * (TORK_METHOD_POISSON only in the threaded engine) */
  int maxTries;
  int firstTree;          /* 1 until the constant tree is built */
  SplitRec *bestSplit;    /* owns leftProb/rightProb (nObs each) */
  int *covIdx;            /* nCov; first nTryCov hold the search's covariates */
  double *leftProbWork;   /* nObs: candidate scratch */
  double *rightProbWork;  /* nObs: candidate scratch */
  NodeRec **nodePool;     /* (int)2^(maxDepth+1) - 1 nodes; slot k holds id k+1 */
  int splitFound;
  double **mcXPred;       /* nObs*nMC vectors of nErrCov: fresh draws for the update */
  int freshDraws;
};

/* ---- model state records ------------------------------------------------
 * Allocation routines read only counts already stored in the record and do
 * not initialise what they allocate. One that throws has stored what it got
 * and left the rest null, so the free routines can release a partly
 * allocated record. */
TORK_EXPORT NodeRec *mallocNode(DatAndOpt *d);
TORK_EXPORT void freeNode(NodeRec *node);
TORK_EXPORT void freeTree(NodeRec *root);
TORK_EXPORT void freeForest(ForestCell *first, int count);
TORK_EXPORT void divAllocDandO(DatAndOpt *d);
TORK_EXPORT void divFreeDandO(DatAndOpt *d);
TORK_EXPORT void divAllocPred(DatAndOpt *d);
TORK_EXPORT void divFreePred(DatAndOpt *d);
TORK_EXPORT void AllocSampleData(DatAndOpt *d);
TORK_EXPORT void freeDatAndOpt(DatAndOpt *d);
TORK_EXPORT void freeDatAndOpt2(DatAndOpt *d);

/* ---- training ------------------------------------------------------------ */
/* Host entry, 31 arguments through .C. xObs is column-major nObs x nCov;
 * nodeInt/nodeReal receive 5 and 4 columns of rowStride rows; argument 27 is
 * ignored; saveIter ends with a value that matches no later iteration.
 * Storage, bytes, with n = nObs, M = nMC, q = nErrCov, p = nCov, K = nComp,
 * P = 2^(maxDepth+1) - 1 node slots:
 *   n*M*(8 + 8q) per draw set (one; two when freshDraws is 1; every draw
 *   vector its own heap block, plus the allocator's few bytes per block)
 *   + 4*n*M (labels) + P*(8n + 16p + 128) (node pool)
 *   + n*K*(8q + 16) + K*(8 + 8q^2) (error model) + 52n + 28p. */
TORK_EXPORT void torkLWC(double *y, double *xObs, double *w, int *nObs, int *nCov,
                         int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                         int *nTryCov, int *minSplitSize, int *minChildSize,
                         int *nTryPoint, int *method, int *freshDraws, int *nMC,
                         int *nComp, double *compProb, double *compMean,
                         double *compChol, int *entryMark, int *nodeInt,
                         double *nodeReal, int *treeStart, int *treeEnd,
                         int *rowStride, void *ignored, int *saveIter,
                         double *savedFit, int *maxTries, int *seed);
TORK_EXPORT void initializeFit(DatAndOpt *d);
TORK_EXPORT void initializeLS(DatAndOpt *d);
TORK_EXPORT void initialize_binary(DatAndOpt *d);
TORK_EXPORT void compute_gradient(DatAndOpt *d, int iteration);
TORK_EXPORT void gradientLS_A(DatAndOpt *d);
TORK_EXPORT void gradientLS_A_WC_logit(DatAndOpt *d);
TORK_EXPORT void yPredUpdate(DatAndOpt *d);

/* ---- error model and draws ------------------------------------------------
 * Flat error model: probabilities at i*K + k, means at (i*K + k)*q + l,
 * factors at k*q*q + l*q + m (row by row). A draw is mean + F z. */
TORK_EXPORT void InitializeSampleDensities(int n, int q, int M, int K,
                                           const double *compProb,
                                           const double *compMean,
                                           const double *compChol, DatAndOpt *d);
TORK_EXPORT void InitializeSampleData(DatAndOpt *d);
TORK_EXPORT void sample(int nDraws, int K, const double *prob, int *comp, int *seed);
TORK_EXPORT void sampleMCdata(DatAndOpt *d);
TORK_EXPORT void sampleMCdataPred(DatAndOpt *d);
TORK_EXPORT void sampleMCdataTEST(DatAndOpt *d, double *out);

/* Host entries. Covariate rows are observation-major (observation i at i*p);
 * the first q positions are the error-prone covariates. Output row i*M + j
 * holds draw j of observation i completed with its observed values. */
TORK_EXPORT void sampleData(double *x, int *n, int *M, int *p, int *q, int *K,
                            double *compProb, double *compMean, double *compChol,
                            double *out);
TORK_EXPORT void samplePredData(int *method, double *x, int *n, int *M, int *p,
                                int *q, int *K, double *compProb, double *compMean,
                                double *compChol, int *fromTree, int *segEnd,
                                int *nSeg, int *nodeInt, double *nodeReal,
                                int *treeStart, int *treeEnd, int *rowStride,
                                double *result);
TORK_EXPORT void samplePredDataTest(int *method, double *x, int *n, int *M, int *p,
                                    int *q, int *K, double *compProb,
                                    double *compMean, double *compChol,
                                    int *fromTree, int *segEnd, int *nSeg,
                                    int *nodeInt, double *nodeReal, int *treeStart,
                                    int *treeEnd, int *rowStride, double *result,
                                    double *rows);

/* ---- tree growing -------------------------------------------------------- */
TORK_EXPORT NodeRec *buildFirstTree(DatAndOpt *d);
TORK_EXPORT NodeRec *buildTree(DatAndOpt *d);
TORK_EXPORT void InitiRootNode(NodeRec *node, DatAndOpt *d);
TORK_EXPORT void InitRootNode_binary(NodeRec *node, DatAndOpt *d);
TORK_EXPORT void writeLeftChild(NodeRec *child, NodeRec *parent, const SplitRec *split,
                                DatAndOpt *d);
TORK_EXPORT void writeRightChild(NodeRec *child, NodeRec *parent, const SplitRec *split,
                                 DatAndOpt *d);
TORK_EXPORT NodeQueueCell *addToUnsplit(NodeQueueCell *tail, NodeRec *child, DatAndOpt *d);
TORK_EXPORT void updateNodeMC(NodeRec *node, const SplitRec *split, DatAndOpt *d);
TORK_EXPORT double predictTree(const double *x, const NodeRec *root);

TORK_EXPORT void splitPointLS(double point, int var, NodeRec *node, double *resid,
                              SplitRec *cand, int mode, DatAndOpt *d);
TORK_EXPORT void splitPoint_binary(double point, int var, NodeRec *node, double *resid,
                                   SplitRec *cand, int mode, DatAndOpt *d);
TORK_EXPORT void computeNodeProb(double point, int var, NodeRec *node, double *resid,
                                 SplitRec *cand, int mode, DatAndOpt *d);
TORK_EXPORT void nodeProbMC(double point, int var, NodeRec *node, double *resid,
                            SplitRec *cand, DatAndOpt *d);
TORK_EXPORT void computeThetaLS(double point, int var, NodeRec *node, double *resid,
                                SplitRec *cand, DatAndOpt *d);
TORK_EXPORT void computeTheta_binary(double point, int var, NodeRec *node, double *resid,
                                     SplitRec *cand, DatAndOpt *d);
TORK_EXPORT void computeThetaLS_2(double point, int var, NodeRec *node, double *resid,
                                  SplitRec *cand, DatAndOpt *d);
TORK_EXPORT double computeChangeRSS_LS(NodeRec *node, double *resid, SplitRec *cand,
                                       DatAndOpt *d);
TORK_EXPORT double computeChangeRSS_binary(NodeRec *node, double *resid, SplitRec *cand,
                                           DatAndOpt *d);

TORK_EXPORT void splitterDriver(NodeRec *node, SplitRec *best, int mode, DatAndOpt *d);
TORK_EXPORT void splitterLS(NodeRec *node, SplitRec *best, int mode, DatAndOpt *d);
TORK_EXPORT void splitter_binary(NodeRec *node, SplitRec *best, int mode, DatAndOpt *d);
TORK_EXPORT void copySplit(SplitRec *dst, const SplitRec *src, DatAndOpt *d);

/* ---- flat tree table ------------------------------------------------------
 * Two column-major tables: column c of row r is element c*rowStride + r.
 * A tree's rows are contiguous and breadth-first, its root first. */
enum {
  TORK_INT_ID = 0,          /* nodeInt: node id, 1-based in creation order */
  TORK_INT_PARENT = 1,      /* nodeInt: parent's id, 0 at a grown tree's root */
  TORK_INT_LEFT = 2,        /* nodeInt: absolute row of the left child */
  TORK_INT_RIGHT = 3,       /* nodeInt: absolute row of the right child */
  TORK_INT_SPLIT_VAR = 4,   /* nodeInt: 0-based split covariate, or a marker below */
  TORK_INT_COLUMNS = 5      /* nodeInt holds TORK_INT_COLUMNS * rowStride ints */
};
enum {
  TORK_REAL_SPLIT_POINT = 0, /* nodeReal: values <= it go left */
  TORK_REAL_VALUE = 1,       /* nodeReal: the node's prediction */
  TORK_REAL_GAIN = 2,        /* nodeReal: the split's gain */
  TORK_REAL_SIZE = 3,        /* nodeReal: node size, shares partial-dependence weight */
  TORK_REAL_COLUMNS = 4      /* nodeReal holds TORK_REAL_COLUMNS * rowStride doubles */
};
enum {
  TORK_LEAF = -99,          /* splitVar of a leaf; also its leftRow, rightRow, splitPoint, gain */
  TORK_NO_PARENT = -99,     /* parentId of the constant first tree's root */
  TORK_UNSPLIT_ROOT = -70,  /* splitVar of a grown tree's root that was never split */
  TORK_READ_SPLIT_MIN = -10, /* readers descend while splitVar >= this */
  TORK_WRITE_SPLIT_MIN = -9, /* writers and the release walk follow children while >= this */
  TORK_ENTRY_MARK = 87      /* torkLWC writes it to entryMark once it has started */
};
/* Rows torkLWC reserves per tree, (int)2^maxDepth - 1: a tree of that depth
 * has at most as many nodes. rowStride = TORK_ROWS_PER_TREE(maxDepth)*nTrees. */
#define TORK_ROWS_PER_TREE(maxDepth) ((int)pow(2.0, (double)(maxDepth)) - 1)
/* The threaded engine's own codes; the plain entries refuse them.
 * TORK_METHOD_POISSON, a training method of torkLWCFast and
 * torkLWCFastRange: counts (y >= 0) fitted on the log scale by Newton steps
 * (gradient y - exp(fit), hessian exp(fit)); the fitted values and the
 * ensemble sums are log means, never clamped, and the constant first tree is
 * log(sum(w y) / sum(w exp(fitState))). TORK_SCALE_EXP, a method code of
 * samplePredDataFast: the mean over the draws of exp of the ensemble sum
 * (the Poisson mean); several endpoints each add exp of their own range's
 * sums, as code 3 does. */
#define TORK_METHOD_POISSON 3
#define TORK_SCALE_EXP 5
/* Slots of a training call's node pool, (int)2^(maxDepth+1) - 1. */
#define TORK_POOL_NODES(maxDepth) ((int)pow(2.0, (double)(maxDepth) + 1.0) - 1)

TORK_EXPORT void treeToVectors(NodeRec *root, int startRow, int endRow, int *nodeInt,
                               double *nodeReal, DatAndOpt *d, int rowStride,
                               int nodeCount);
TORK_EXPORT void ensembleToMatrix(DatAndOpt *d, int *nodeInt, double *nodeReal,
                                  int *treeStart, int *treeEnd, int *totalRows);
TORK_EXPORT void nodeToArray(const NodeRec *node, double *row, double *lowerOut,
                             double *upperOut, DatAndOpt *d);
TORK_EXPORT void treeToMatrix(NodeRec *root, double **rows, double **lowerRows,
                              double **upperRows, DatAndOpt *d);

/* ---- prediction ---------------------------------------------------------
 * Covariate vectors are observation-major with stride obsStride; tree
 * ranges are 1-based and inclusive. */
TORK_EXPORT void predictEnsembleR2(double *x, int *nObs, int *obsStride, int *fromTree,
                                   int *toTree, int *nodeInt, double *nodeReal,
                                   int *treeStart, int *treeEnd, int *rowStride,
                                   double *out);
TORK_EXPORT void predictEnsembleR2_mult(double *x, int *nObs, int *obsStride,
                                        int *fromTree, int *segEnd, int *nSeg,
                                        int *nodeInt, double *nodeReal, int *treeStart,
                                        int *treeEnd, int *rowStride, double *out);
TORK_EXPORT void predictEnsembleAll(double *x, int *nObs, int *obsStride, int *fromTree,
                                    int *toTree, int *nodeInt, double *nodeReal,
                                    int *treeStart, int *treeEnd, int *rowStride,
                                    double *out);
TORK_EXPORT double predictTreeFromVec2(const double *x, const int *nodeInt,
                                       const double *nodeReal, int row, int ignored,
                                       int rowStride);
TORK_EXPORT double predictEnsemble2(const double *x, const int *fromTree,
                                    const int *toTree, const int *nodeInt,
                                    const double *nodeReal, const int *treeStart,
                                    const int *treeEnd, const int *rowStride);
TORK_EXPORT double predictForest(const double *x, ForestCell *first, int count);
TORK_EXPORT void predictForest2(const double *x, ForestCell *first, int count,
                                double *out);
TORK_EXPORT double predictForestObs(double **x, ForestCell *first, int count, int nObs);

/* ---- partial dependence -------------------------------------------------
 * pdGrid is point-major: value k of point i at i*nPdVars + k, for covariate
 * pdVars[k]. */
TORK_EXPORT void partialDependenceR(double *pdGrid, int *nGrid, int *nPdVars,
                                    void *ignored, int *pdVars, int *fromTree,
                                    int *toTree, int *nodeInt, double *nodeReal,
                                    int *treeStart, int *treeEnd, int *rowStride,
                                    double *out);
TORK_EXPORT double partialDependence(const double *grid, const int *nPdVars,
                                     void *ignored, const int *pdVars,
                                     const int *fromTree, const int *toTree,
                                     const int *nodeInt, const double *nodeReal,
                                     const int *treeStart, const int *treeEnd,
                                     const int *rowStride);
TORK_EXPORT double partDepTree(const double *grid, const int *nPdVars,
                               const int *pdVars, const int *nodeInt,
                               const double *nodeReal, int firstRow, int lastRow,
                               int rowStride);

/* ---- fast engine ---------------------------------------------------------
 * The plain host entries' arguments in the same order, then nThreads (>= 1)
 * and, for the entries that draw, inversionNormals (1 when R's normal kind
 * is "Inversion", else 0). Results are bit for bit those of the plain entry
 * at every thread count; the fast drawing entries raise an R error when
 * memory runs out or the user interrupts. */
/* torkLWC's 31 arguments, then nThreads and inversionNormals; fails with an
 * R error when memory runs out or the user interrupts. Storage, bytes (same
 * letters as torkLWC, T the threads used, at most the processors):
 * n*M*(8q + 21) + (8q*n*M when freshDraws is 1) + P*(sizeof(NodeRec) + 16p
 * + 32) + n*(68 + 4T) + 8M + 64*max(8192, M*(1 + 2q)) for the draw buffers
 * + about 300 kB of fixed scratch. */
TORK_EXPORT void torkLWCFast(double *y, double *xObs, double *w, int *nObs, int *nCov,
                             int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                             int *nTryCov, int *minSplitSize, int *minChildSize,
                             int *nTryPoint, int *method, int *freshDraws, int *nMC,
                             int *nComp, double *compProb, double *compMean,
                             double *compChol, int *entryMark, int *nodeInt,
                             double *nodeReal, int *treeStart, int *treeEnd,
                             int *rowStride, void *ignored, int *saveIter,
                             double *savedFit, int *maxTries, int *seed, int *nThreads,
                             int *inversionNormals);
/* torkLWCFast's 33 arguments, then firstIter, lastIter and fitState (nObs
 * values): grows iterations firstIter..lastIter-1 (0 <= firstIter <= lastIter
 * <= nTrees) into the table, which holds the earlier iterations' outputs.
 * fitState holds the fitted values before the first iteration and receives
 * those after the last; at firstIter 0 they are the fit that the constant
 * first tree (the weighted mean of y - fitState) starts from, and zeros give
 * torkLWCFast's results. Calls over consecutive ranges, passing fitState on,
 * make the same draws and outputs as one call over all iterations. */
TORK_EXPORT void torkLWCFastRange(double *y, double *xObs, double *w, int *nObs, int *nCov,
                                  int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                                  int *nTryCov, int *minSplitSize, int *minChildSize,
                                  int *nTryPoint, int *method, int *freshDraws, int *nMC,
                                  int *nComp, double *compProb, double *compMean,
                                  double *compChol, int *entryMark, int *nodeInt,
                                  double *nodeReal, int *treeStart, int *treeEnd,
                                  int *rowStride, void *ignored, int *saveIter,
                                  double *savedFit, int *maxTries, int *seed, int *nThreads,
                                  int *inversionNormals, int *firstIter, int *lastIter,
                                  double *fitState);
/* Missing values of the observed (error-free) covariates: torkLWCFastRange's
 * 36 arguments, then missingLeft (rowStride ints, written like nodeInt: row
 * r of the table 1 where its split sends a missing (NaN) value left, 0
 * where right or on a leaf). At each split on an observed covariate the
 * members missing it go to the side of the larger gain, both sides scored
 * (a point is accepted when either side leaves both children large
 * enough); on equal gains to the side whose other members weigh more, and
 * right on equal weights. A split where no member of the node missed its
 * covariate sends missing values to the larger child (right on equal
 * sizes); one on an error-prone covariate right. Split points are drawn
 * within the values present. Without NaN the results are torkLWCFastRange's,
 * bit for bit. Storage: torkLWCFast's, plus 8n bytes for every observed
 * covariate holding NaN and 9p. */
TORK_EXPORT void torkLWCFastRangeNA(double *y, double *xObs, double *w, int *nObs, int *nCov,
                                    int *nErrCov, int *nTrees, double *lambda, int *maxDepth,
                                    int *nTryCov, int *minSplitSize, int *minChildSize,
                                    int *nTryPoint, int *method, int *freshDraws, int *nMC,
                                    int *nComp, double *compProb, double *compMean,
                                    double *compChol, int *entryMark, int *nodeInt,
                                    double *nodeReal, int *treeStart, int *treeEnd,
                                    int *rowStride, void *ignored, int *saveIter,
                                    double *savedFit, int *maxTries, int *seed, int *nThreads,
                                    int *inversionNormals, int *firstIter, int *lastIter,
                                    double *fitState, int *missingLeft);
/* predictEnsembleR2_multFast's and samplePredDataFast's arguments, then
 * missingLeft (rowStride flags, 0 or 1, as torkLWCFastRangeNA writes them):
 * a NaN covariate value goes left at the splits flagged 1, right at the
 * others. Without NaN in x the results are those of the entries without
 * the flags. */
TORK_EXPORT void predictEnsembleR2_multFastNA(double *x, int *nObs, int *obsStride,
                                              int *fromTree, int *segEnd, int *nSeg,
                                              int *nodeInt, double *nodeReal, int *treeStart,
                                              int *treeEnd, int *rowStride, double *out,
                                              int *nThreads, int *missingLeft);
TORK_EXPORT void samplePredDataFastNA(int *method, double *x, int *n, int *M, int *p, int *q,
                                      int *K, double *compProb, double *compMean,
                                      double *compChol, int *fromTree, int *segEnd, int *nSeg,
                                      int *nodeInt, double *nodeReal, int *treeStart,
                                      int *treeEnd, int *rowStride, double *result,
                                      int *nThreads, int *inversionNormals, int *missingLeft);
TORK_EXPORT void predictEnsembleR2Fast(double *x, int *nObs, int *obsStride, int *fromTree,
                                       int *toTree, int *nodeInt, double *nodeReal,
                                       int *treeStart, int *treeEnd, int *rowStride,
                                       double *out, int *nThreads);
TORK_EXPORT void predictEnsembleR2_multFast(double *x, int *nObs, int *obsStride,
                                            int *fromTree, int *segEnd, int *nSeg,
                                            int *nodeInt, double *nodeReal,
                                            int *treeStart, int *treeEnd, int *rowStride,
                                            double *out, int *nThreads);
TORK_EXPORT void predictEnsembleAllFast(double *x, int *nObs, int *obsStride, int *fromTree,
                                        int *toTree, int *nodeInt, double *nodeReal,
                                        int *treeStart, int *treeEnd, int *rowStride,
                                        double *out, int *nThreads);
TORK_EXPORT void partialDependenceRFast(double *pdGrid, int *nGrid, int *nPdVars,
                                        void *ignored, int *pdVars, int *fromTree,
                                        int *toTree, int *nodeInt, double *nodeReal,
                                        int *treeStart, int *treeEnd, int *rowStride,
                                        double *out, int *nThreads);
TORK_EXPORT void sampleDataFast(double *x, int *n, int *M, int *p, int *q, int *K,
                                double *compProb, double *compMean, double *compChol,
                                double *out, int *nThreads, int *inversionNormals);
TORK_EXPORT void samplePredDataFast(int *method, double *x, int *n, int *M, int *p, int *q,
                                    int *K, double *compProb, double *compMean,
                                    double *compChol, int *fromTree, int *segEnd, int *nSeg,
                                    int *nodeInt, double *nodeReal, int *treeStart,
                                    int *treeEnd, int *rowStride, double *result,
                                    int *nThreads, int *inversionNormals);
/* Each observation's mean over its M draws (those of sampleDataFast, in its
 * order) of the sum of trees 1..nTrees, summed in long double and divided
 * by M as R's rowMeans does; samplePredDataFastNA's arguments without the
 * method and endpoints. */
TORK_EXPORT void torkDrawMean(double *x, int *n, int *M, int *p, int *q, int *K,
                              double *compProb, double *compMean, double *compChol,
                              int *nTrees, int *nodeInt, double *nodeReal, int *treeStart,
                              int *treeEnd, int *rowStride, double *result, int *nThreads,
                              int *inversionNormals, int *missingLeft);

/* ---- vector and index helpers --------------------------------------------
 * repD, repI and gaussRanVec return a new malloc'ed array (free() it), or
 * null when memory runs out. */
TORK_EXPORT double *repD(int count, double value);
TORK_EXPORT int *repI(int count, double value);
TORK_EXPORT void MultByConstD(double *values, int count, double factor);
TORK_EXPORT void AddConstD(double *values, int count, double addend);
TORK_EXPORT double mean(const double *values, int count);
TORK_EXPORT double meanW(const double *x, int count, const double *w, double penalty);
TORK_EXPORT void EquateVectorsD(double *dst, const double *src, int count);
TORK_EXPORT double minD(const double *values, int count);
TORK_EXPORT double maxD(const double *values, int count);
TORK_EXPORT double min2num(double a, double b);
TORK_EXPORT double max2num(double a, double b);
TORK_EXPORT void sampleWOR(int count, int n, int *out, int *ignored);

/* ---- resampling and out-of-bag helpers -----------------------------------
 * Flags: 0 in the sample, 1 out of bag. */
TORK_EXPORT void bootsample(int n, double *counts);
TORK_EXPORT int sampleOne(int count, int ignored, const int *flags, int nTaken);
TORK_EXPORT void sampleBAG(int count, int n, int ignored, int *flags, int *seed);
TORK_EXPORT double *gaussRanVec(int n);
TORK_EXPORT double computeOOBerror(int n, int ignored, const int *flags,
                                   const double *p1, const double *p0,
                                   const double *y);
TORK_EXPORT double computeChangeOOBerror(int n, int ignored, const int *flags,
                                         const double *r1, const double *r0);

#ifdef __cplusplus
}
#endif

#endif /* TORK_H */
