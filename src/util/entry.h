// The frame of a host entry: its argument checks, the generator bracket,
// the interrupt poll, and the one place where a failure becomes the R error
// that names the entry. The work runs in a callable whose storage (RAII
// owners) is released when it returns or throws, so the error is raised
// only once nothing of the heap is held: host::fail does not return, and
// under R it unwinds no C++ frame.
#ifndef TORK_UTIL_ENTRY_H
#define TORK_UTIL_ENTRY_H

#include <new>

#include "util/checks.h"
#include "util/host.h"
#include "util/interrupt.h"

namespace tork {

// The generator state read in while this lives, written back after.
class GeneratorBracket {
 public:
  GeneratorBracket() { host::acquireGenerator(); }
  ~GeneratorBracket() { host::releaseGenerator(); }
  GeneratorBracket(const GeneratorBracket &) = delete;
  GeneratorBracket &operator=(const GeneratorBracket &) = delete;
};

// How an entry's work ended.
enum class Outcome { done, outOfMemory, interrupted };

class EntryFrame {
 public:
  explicit EntryFrame(const char *entry) : check(entry), entry_(entry) {}
  EntryFrame(const EntryFrame &) = delete;
  EntryFrame &operator=(const EntryFrame &) = delete;

  ArgCheck check;
  InterruptPoll poll;

  const char *entry() const { return entry_; }

  // Raises the first failed check, before anything is drawn or written.
  void rejectBadArguments() const {
    if (check.failed) host::fail("%s", check.message);
  }

  // What an allocation that fails from now on was for, as the message
  // "not enough memory for <what>" says it.
  void memoryFor(const char *what) { memoryFor_ = what; }

  // Runs work(): std::bad_alloc and Interrupted end it, everything it owns
  // is released, then the call fails with the entry's message.
  template <class Work>
  void run(Work &&work) {
    raise(attempt(work));
  }

  template <class Work>
  Outcome attempt(Work &work) {
    try {
      work();
    } catch (const std::bad_alloc &) {
      return Outcome::outOfMemory;
    } catch (const Interrupted &) {
      return Outcome::interrupted;
    }
    return Outcome::done;
  }

  // Fails unless done.
  void raise(Outcome got) const {
    if (got == Outcome::outOfMemory)
      host::fail("%s: not enough memory for %s", entry_, memoryFor_);
    if (got == Outcome::interrupted) host::fail("%s: interrupted by the user", entry_);
  }

 private:
  const char *entry_;
  const char *memoryFor_ = "this call";
};

}  // namespace tork

#endif
