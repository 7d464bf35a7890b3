// The host services the library uses, and the only place R's headers enter
// the core: generator bracketing, uniform and normal deviates, console text,
// the error that rejects a call, and the interrupt check (interrupt.cpp).
// Under R they are R's own; the C++ tests link a scripted stand-in with the
// same symbols.
#ifndef TORK_HOST_H
#define TORK_HOST_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Error.h>
#include <R_ext/Print.h>
#include <R_ext/Random.h>

namespace tork {
// True once the user has interrupted; safe to call while owning heap memory.
bool interruptPending();
}  // namespace tork

#endif
