// Error model in the training record and the Monte Carlo draws of the
// error-prone covariates.
// Not yet implemented: placeholders so the library links.
#include "tork.h"

extern "C" {

void InitializeSampleDensities(int, int, int, int, const double *, const double *, const double *, DatAndOpt *) {}
void InitializeSampleData(DatAndOpt *) {}
void sampleMCdata(DatAndOpt *) {}
void sampleMCdataPred(DatAndOpt *) {}
void sampleMCdataTEST(DatAndOpt *, double *) {}

}  // extern "C"
