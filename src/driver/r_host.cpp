// The host services under R: the one file of the core that includes R's
// headers.
#include <cstdarg>
#include <cstdio>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>
#include <R_ext/Error.h>
#include <R_ext/Print.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <Rmath.h>

#include "util/host.h"

namespace {
// R_CheckUserInterrupt would jump out of the caller's frames, past heap
// memory they own; inside R_ToplevelExec it only reports.
void checkInterrupt(void *) { R_CheckUserInterrupt(); }
}  // namespace

namespace tork {
namespace host {

void acquireGenerator() { GetRNGstate(); }
void releaseGenerator() { PutRNGstate(); }
double uniform() { return unif_rand(); }
double normal() { return norm_rand(); }

double inversionNormal(double u1, double u2) {
  // As R's norm_rand under "Inversion": one uniform alone is too coarse.
  const double big = 134217728.0;  // 2^27
  const double u = static_cast<int>(big * u1) + u2;
  return Rf_qnorm5(u / big, 0.0, 1.0, 1, 0);
}

void print(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Rvprintf(format, args);
  va_end(args);
}

void fail(const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  Rf_error("%s", buf);
}

bool interruptPending() { return R_ToplevelExec(checkInterrupt, nullptr) == FALSE; }

}  // namespace host
}  // namespace tork
