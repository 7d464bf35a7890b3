// Training entry and boosting loop: torkLWC and the per-iteration routines.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void torkLWC(double *, double *, double *, int *, int *, int *, int *, double *, int *, int *, int *, int *, int *, int *, int *, int *, int *, double *, double *, double *, int *, int *, double *, int *, int *, int *, void *, int *, double *, int *, int *) {}
void initializeFit(DatAndOpt *) {}
void initializeLS(DatAndOpt *) {}
void initialize_binary(DatAndOpt *) {}
void compute_gradient(DatAndOpt *, int) {}
void gradientLS_A(DatAndOpt *) {}
void gradientLS_A_WC_logit(DatAndOpt *) {}
void yPredUpdate(DatAndOpt *) {}

}  // extern "C"
