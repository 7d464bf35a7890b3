// Interrupts inside long loops of the core: the loop asks the host every so
// much work and throws Interrupted, which unwinds through the owners of heap
// memory (each releases its part) to the entry's frame (util/entry.h),
// which fails once the generator is handed back.
#ifndef TORK_UTIL_INTERRUPT_H
#define TORK_UTIL_INTERRUPT_H

#include <cstdint>

#include "util/feed.h"

namespace tork {

struct Interrupted {};

// Asks the host once the work counted since the last question passes a
// budget of about a few milliseconds; on the main thread or the one that
// takes its uniforms from a feed.
class InterruptPoll {
 public:
  static constexpr std::int64_t kBudget = std::int64_t(1) << 24;
  // Throws Interrupted when the host reports an interrupt.
  void spend(std::int64_t work) {
    spent_ += work;
    if (spent_ < kBudget) return;
    spent_ = 0;
    if (feed::interruptPending()) throw Interrupted();
  }

 private:
  std::int64_t spent_ = 0;
};

}  // namespace tork

#endif
