/* Registration of the .C entries: R checks the argument count and types
 * before any native code runs. Only registered routines are reachable. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "tork.h"

/* Gives R the table it uses to accept .C calls into this library. Each type array lists, in order,
   the R storage type a routine takes: INT arrives as an int pointer, DBL as a double pointer. The
   rows of cMethods join a name, a function address, an argument count and one of these arrays, and
   R_init_tork hands the table to R at load. The cast to DL_FUNC discards the signature, so the
   compiler can't notice a disagreement: a changed parameter list has to be carried into the array,
   its length and the count in cMethods together. */
#define INT INTSXP
#define DBL REALSXP
/* torkLWC's argument 27 and partialDependenceR's argument 4 are never read,
 * but .C cannot pass an argument registered as ANYSXP (it tries to coerce it
 * to 'any'), so both are registered as ints. */
static R_NativePrimitiveArgType torkLWC_t[31] = {
    DBL, DBL, DBL, INT, INT, INT, INT, DBL, INT, INT, INT, INT, INT, INT, INT, INT,
    INT, DBL, DBL, DBL, INT, INT, DBL, INT, INT, INT, INT, INT, DBL, INT, INT};
/* Serves predictEnsembleR2 and predictEnsembleAll, whose parameters have the same types in the
   same order. Only types are compared, not lengths, so the caller must size the last argument for
   the entry it calls: nObs values for the first, nObs times the number of trees for the second. */
static R_NativePrimitiveArgType predictEnsembleR2_t[11] = {
    DBL, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL};
/* The segment ends and their count replace the single last tree, which moves the real-valued node
   table from argument 7 to argument 8. Passing the shorter array here would make R demand a double
   where the integer node table belongs. */
static R_NativePrimitiveArgType predictEnsembleR2_mult_t[12] = {
    DBL, INT, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL};
static R_NativePrimitiveArgType partialDependenceR_t[13] = {
    DBL, INT, INT, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL};
static R_NativePrimitiveArgType sampleData_t[10] = {
    DBL, INT, INT, INT, INT, INT, DBL, DBL, DBL, DBL};
/* Shared by two entries of different length: samplePredData is registered with 19 arguments and
   uses only the first 19 types, while samplePredDataTest uses all 20. The array must stay at least
   as long as the largest count registered with it. */
static R_NativePrimitiveArgType samplePredData_t[20] = {
    INT, DBL, INT, INT, INT, INT, INT, DBL, DBL, DBL,
    INT, INT, INT, INT, DBL, INT, INT, INT, DBL, DBL};

/* The first 31 types repeat torkLWC_t position by position, and two ints follow, giving 33. A type
   changed in the common part has to change in both arrays, and in the two longer ones below. */
static R_NativePrimitiveArgType torkLWCFast_t[33] = {
    DBL, DBL, DBL, INT, INT, INT, INT, DBL, INT, INT, INT, INT, INT, INT, INT, INT, INT,
    DBL, DBL, DBL, INT, INT, DBL, INT, INT, INT, INT, INT, DBL, INT, INT, INT, INT};
/* Extends the 33 types of torkLWCFast_t by two ints and a double, giving 36. */
static R_NativePrimitiveArgType torkLWCFastRange_t[36] = {
    DBL, DBL, DBL, INT, INT, INT, INT, DBL, INT, INT, INT, INT, INT, INT, INT, INT, INT,
    DBL, DBL, DBL, INT, INT, DBL, INT, INT, INT, INT, INT, DBL, INT, INT, INT, INT,
    INT, INT, DBL};
/* One int more than torkLWCFastRange_t, as argument 37; the first 36 types are the same. */
static R_NativePrimitiveArgType torkLWCFastRangeNA_t[37] = {
    DBL, DBL, DBL, INT, INT, INT, INT, DBL, INT, INT, INT, INT, INT, INT, INT, INT, INT,
    DBL, DBL, DBL, INT, INT, DBL, INT, INT, INT, INT, INT, DBL, INT, INT, INT, INT,
    INT, INT, DBL, INT};
static R_NativePrimitiveArgType predictEnsembleR2_multFastNA_t[14] = {
    DBL, INT, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL, INT, INT};
/* Builds on the 19-argument form of samplePredData, not on the 20-argument test form: argument 20
   is an int here but a double in samplePredData_t, so the two arrays aren't interchangeable. Three
   ints follow the common 19. */
static R_NativePrimitiveArgType samplePredDataFastNA_t[22] = {
    INT, DBL, INT, INT, INT, INT, INT, DBL, DBL, DBL,
    INT, INT, INT, INT, DBL, INT, INT, INT, DBL, INT, INT, INT};
/* Also registered for predictEnsembleAllFast, just as the plain array serves both plain entries;
   the added type is the trailing int. */
static R_NativePrimitiveArgType predictEnsembleR2Fast_t[12] = {
    DBL, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL, INT};
static R_NativePrimitiveArgType predictEnsembleR2_multFast_t[13] = {
    DBL, INT, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL, INT};
static R_NativePrimitiveArgType partialDependenceRFast_t[14] = {
    DBL, INT, INT, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL, INT};
static R_NativePrimitiveArgType sampleDataFast_t[12] = {
    DBL, INT, INT, INT, INT, INT, DBL, DBL, DBL, DBL, INT, INT};
/* The same 19 leading types as samplePredData_t, then two ints where samplePredDataFastNA_t has
   three. */
static R_NativePrimitiveArgType samplePredDataFast_t[21] = {
    INT, DBL, INT, INT, INT, INT, INT, DBL, DBL, DBL,
    INT, INT, INT, INT, DBL, INT, INT, INT, DBL, INT, INT};

/* The deconvolution EM's passes over the rows (src/deconvolution). */
void torkDeconvolutionEM(double *z, int *n, int *d, int *q, int *K, int *C, int *cls, double *E,
                         int *mask, double *pro, double *mean, double *cov, int *mode,
                         int *nThreads, int *status, double *loglik, double *nk, double *outMean,
                         double *outCov, double *ld, double *mx, double *V);
/* With C linkage the linker matches this prototype to its definition by name alone, so a parameter
   added there but not here would go unreported. */
void torkDeconvolutionFit(double *z, int *n, int *d, int *q, int *K, int *C, int *cls, double *E,
                          int *mask, double *pro, double *mean, double *cov, int *maxIter,
                          double *tol, double *floor, double *target, int *nThreads,
                          double *loglik, int *iterations, int *converged, int *emptied,
                          int *outreached, double *trace, int *traceLength);
/* Agrees with torkDeconvolutionEM_t through argument 13 and parts from it at 14, where tol is a
   double but the EM pass takes its int thread count. Each routine therefore needs its own array. */
static R_NativePrimitiveArgType torkDeconvolutionFit_t[24] = {
    DBL, INT, INT, INT, INT, INT, INT, DBL, INT, DBL, DBL, DBL, INT,
    DBL, DBL, DBL, INT, DBL, INT, INT, INT, INT, DBL, INT};
void torkDeconvolutionKMeans(double *y, int *n, int *d, int *K, int *group, int *maxIter,
                             int *nThreads);
static R_NativePrimitiveArgType torkDeconvolutionKMeans_t[7] = {DBL, INT, INT, INT, INT, INT, INT};
/* Arguments 1 to 15 mix inputs and controls and end with the int status; 16 to 22, from loglik to
   V, are all doubles. */
static R_NativePrimitiveArgType torkDeconvolutionEM_t[22] = {
    DBL, INT, INT, INT, INT, INT, INT, DBL, INT, DBL, DBL, DBL, INT,
    INT, INT, DBL, DBL, DBL, DBL, DBL, DBL, DBL};

/* Rows' posteriors under a discrete prior (src/deconvolution/npmle.cpp). */
void torkNpmlePosterior(double *z, int *n, int *q, int *C, int *cls, double *white, double *konst,
                        int *M, double *points, double *logPro, double *keep, int *mode, int *K,
                        int *nThreads, double *lse, int *count, double *prob, double *mean);
static R_NativePrimitiveArgType torkNpmlePosterior_t[18] = {
    DBL, INT, INT, INT, INT, DBL, DBL, INT, DBL, DBL, DBL, INT, INT, INT, DBL, INT, DBL, DBL};

/* Percentiles of a matrix's columns (src/util/quantiles.cpp). */
void torkQuantiles(double *x, int *n, int *p, double *probs, int *nProbs, double *out,
                   int *nThreads);
static R_NativePrimitiveArgType torkQuantiles_t[7] = {DBL, INT, INT, DBL, INT, DBL, INT};

/* Posterior means under an error model (src/sampling/mixture_means.cpp). */
void torkMixtureMeans(double *prob, double *mean, int *n, int *q, int *K, double *out,
                      int *nThreads);
static R_NativePrimitiveArgType torkMixtureMeans_t[7] = {DBL, DBL, INT, INT, INT, DBL, INT};

/* Monte Carlo prediction from draws made before (src/fast/sampling). */
void torkPredictDrawn(int *method, double *x, double *drawn, int *n, int *M, int *p, int *q,
                      int *fromTree, int *segEnd, int *nSeg, int *nodeInt, double *nodeReal,
                      int *treeStart, int *treeEnd, int *rowStride, double *result,
                      int *nThreads, int *missingLeft);
static R_NativePrimitiveArgType torkPredictDrawn_t[18] = {
    INT, DBL, DBL, INT, INT, INT, INT, INT, INT, INT, INT, DBL, INT, INT, INT, DBL, INT, INT};

static R_NativePrimitiveArgType torkDrawMean_t[19] = {
    DBL, INT, INT, INT, INT, INT, DBL, DBL, DBL, INT, INT, DBL, INT, INT, INT, DBL, INT, INT, INT};

/* The host's bulk uniforms (src/driver/r_host.cpp), for its tests. */
void torkUniforms(double *out, int *count);
static R_NativePrimitiveArgType torkUniforms_t[2] = {DBL, INT};

/* R reads rows until it meets the one with a NULL name, so that row must stay last and new entries
   go above it. The count in a row decides how many types are read from its array: 19 with
   samplePredData_t takes the first 19 of 20. A count above the array's length would read past its
   end. */
static const R_CMethodDef cMethods[] = {
    {"torkLWC", (DL_FUNC)&torkLWC, 31, torkLWC_t},
    {"predictEnsembleR2", (DL_FUNC)&predictEnsembleR2, 11, predictEnsembleR2_t},
    {"predictEnsembleR2_mult", (DL_FUNC)&predictEnsembleR2_mult, 12, predictEnsembleR2_mult_t},
    {"predictEnsembleAll", (DL_FUNC)&predictEnsembleAll, 11, predictEnsembleR2_t},
    {"partialDependenceR", (DL_FUNC)&partialDependenceR, 13, partialDependenceR_t},
    {"sampleData", (DL_FUNC)&sampleData, 10, sampleData_t},
    {"samplePredData", (DL_FUNC)&samplePredData, 19, samplePredData_t},
    {"samplePredDataTest", (DL_FUNC)&samplePredDataTest, 20, samplePredData_t},
    {"torkLWCFast", (DL_FUNC)&torkLWCFast, 33, torkLWCFast_t},
    {"torkLWCFastRange", (DL_FUNC)&torkLWCFastRange, 36, torkLWCFastRange_t},
    {"torkLWCFastRangeNA", (DL_FUNC)&torkLWCFastRangeNA, 37, torkLWCFastRangeNA_t},
    {"predictEnsembleR2_multFastNA", (DL_FUNC)&predictEnsembleR2_multFastNA, 14,
     predictEnsembleR2_multFastNA_t},
    {"samplePredDataFastNA", (DL_FUNC)&samplePredDataFastNA, 22, samplePredDataFastNA_t},
    {"predictEnsembleR2Fast", (DL_FUNC)&predictEnsembleR2Fast, 12, predictEnsembleR2Fast_t},
    {"predictEnsembleR2_multFast", (DL_FUNC)&predictEnsembleR2_multFast, 13,
     predictEnsembleR2_multFast_t},
    {"predictEnsembleAllFast", (DL_FUNC)&predictEnsembleAllFast, 12, predictEnsembleR2Fast_t},
    {"partialDependenceRFast", (DL_FUNC)&partialDependenceRFast, 14, partialDependenceRFast_t},
    {"sampleDataFast", (DL_FUNC)&sampleDataFast, 12, sampleDataFast_t},
    {"samplePredDataFast", (DL_FUNC)&samplePredDataFast, 21, samplePredDataFast_t},
    {"torkDeconvolutionEM", (DL_FUNC)&torkDeconvolutionEM, 22, torkDeconvolutionEM_t},
    {"torkDeconvolutionFit", (DL_FUNC)&torkDeconvolutionFit, 24, torkDeconvolutionFit_t},
    {"torkDeconvolutionKMeans", (DL_FUNC)&torkDeconvolutionKMeans, 7, torkDeconvolutionKMeans_t},
    {"torkNpmlePosterior", (DL_FUNC)&torkNpmlePosterior, 18, torkNpmlePosterior_t},
    {"torkQuantiles", (DL_FUNC)&torkQuantiles, 7, torkQuantiles_t},
    {"torkMixtureMeans", (DL_FUNC)&torkMixtureMeans, 7, torkMixtureMeans_t},
    {"torkPredictDrawn", (DL_FUNC)&torkPredictDrawn, 18, torkPredictDrawn_t},
    {"torkDrawMean", (DL_FUNC)&torkDrawMean, 19, torkDrawMean_t},
    {"torkUniforms", (DL_FUNC)&torkUniforms, 2, torkUniforms_t},
    {NULL, NULL, 0, NULL}};

/* R finds this function by its name, R_init_ followed by the library's name, and calls it once the
   library is loaded. Renaming either one alone would leave the table unregistered. */
void TORK_EXPORT R_init_tork(DllInfo *dll) {
  /* The three NULLs stand for the .Call, .Fortran and .External tables: this library registers
     routines for .C only. */
  R_registerRoutines(dll, cMethods, NULL, NULL, NULL);
  /* With dynamic lookup off, an exported function without a row in cMethods can't be found through
     this library. Lookup by character string still works for registered names, since
     R_forceSymbols isn't called. */
  R_useDynamicSymbols(dll, FALSE);
}
