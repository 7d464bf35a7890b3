/* The generator calls one training fit makes, and nothing else: the yard-
 * stick of the fit timing in bench.R. Compiled at run time with R CMD SHLIB;
 * not part of the package.
 *
 * A fit draws nSets full sets (the initial set plus one per iteration): per
 * observation M uniforms (the mixture components), then M * q normals. The
 * split search adds nExtra uniforms (candidate covariates and split points),
 * which bench.R counts by matching the generator state the fit leaves. */
#include <R.h>
#include <Rmath.h>

void drawReference(int *nSets, int *n, int *M, int *q, double *nExtra, double *sum) {
  const int mq = *M * *q;
  double s = 0.0;
  GetRNGstate();
  for (int set = 0; set < *nSets; set++)
    for (int i = 0; i < *n; i++) {
      for (int j = 0; j < *M; j++) s += unif_rand();
      for (int j = 0; j < mq; j++) s += norm_rand();
    }
  for (double e = 0; e < *nExtra; e++) s += unif_rand();
  PutRNGstate();
  *sum = s;
}
