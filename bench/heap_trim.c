/* Hands the C heap's free pages back to the system, so that the resident
 * size before a fit holds no free memory the fit could reuse unseen: the
 * memory figure of bench.R counts what the fit itself touches. Compiled at
 * run time with R CMD SHLIB; not part of the package. */
#include <R.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

void heapTrim(int *done) {
#ifdef __GLIBC__
  malloc_trim(0);
  *done = 1;
#else
  *done = 0;
#endif
}

/* Takes any arguments and does nothing: called with a fit's arguments, it
 * shows what R's copies of them alone add to the resident size. */
void benchNoop(void) {}
