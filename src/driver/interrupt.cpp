// Whether the user asked to interrupt. R_CheckUserInterrupt would jump out
// of the caller's frames, past heap memory they own; run inside
// R_ToplevelExec it only reports, so the caller can release and return.
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include "driver/host.h"

namespace {
void checkInterrupt(void *) { R_CheckUserInterrupt(); }
}  // namespace

bool tork::interruptPending() { return R_ToplevelExec(checkInterrupt, nullptr) == FALSE; }
