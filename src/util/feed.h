// The host's uniforms drawn ahead on the main thread for one other thread,
// which takes them in the same order: the generator's calls stay on the
// main thread and in order, but the work between them no longer waits for
// them, nor they for it. The main thread draws only uniforms the taker is
// sure to take (it says how many, and asking for one proves it), so the
// generator ends where it would have ended without the feed. Only for
// streams of uniforms alone: normals of R's "Inversion" kind are taken as
// uniform pairs.
#ifndef TORK_UTIL_FEED_H
#define TORK_UTIL_FEED_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "util/buffer.h"
#include "util/host.h"
#include "util/stream_store.h"

namespace tork {

class UniformFeed {
 public:
  // Room for about `values` uniforms (a power of two at least that large);
  // throws std::bad_alloc.
  explicit UniformFeed(std::int64_t values) {
    std::int64_t cap = kChunk;
    while (cap < values) cap *= 2;
    cap_ = cap;
    buf_ = Buffer<double>(cap);
  }
  UniformFeed(const UniformFeed &) = delete;
  UniformFeed &operator=(const UniformFeed &) = delete;

  // The feed the calling thread takes its uniforms from, if any.
  static UniformFeed *&current() {
    static thread_local UniformFeed *feed = nullptr;
    return feed;
  }

  // --- The taker's side (one thread).

  // The taker will take at least `more` uniforms after those taken so far.
  void promise(std::int64_t more) {
    const std::int64_t total = pos_ + more;
    if (total > bound_.load(std::memory_order_relaxed))
      bound_.store(total, std::memory_order_release);
  }

  double next() {
    if (pos_ == ready_ && !wait(1)) return 0.5;
    const double u = buf_[pos_ & (cap_ - 1)];
    pos_++;
    if (pos_ - acked_ >= kChunk) acknowledge();
    return u;
  }

  // The next count uniforms into out[0..count-1], each through Store::put.
  template <class Store>
  void take(double *out, std::int64_t count) {
    while (count > 0) {
      if (pos_ == ready_ && !wait(count)) {
        for (; count > 0; count--) Store::put(out++, 0.5);
        return;
      }
      std::int64_t run = std::min(count, ready_ - pos_);
      // Up to the end of the buffer at most.
      run = std::min(run, cap_ - (pos_ & (cap_ - 1)));
      const double *src = buf_ + (pos_ & (cap_ - 1));
      for (std::int64_t k = 0; k < run; k++) Store::put(out + k, src[k]);
      out += run;
      count -= run;
      pos_ += run;
      if (pos_ - acked_ >= kChunk) acknowledge();
    }
  }

  // The next count uniforms where they lie, when they lie in one piece
  // (else null, nothing taken); they stay there, unchanged by the main
  // thread, from the first hold() until release().
  double *view(std::int64_t count) {
    if ((pos_ & (cap_ - 1)) + count > cap_ || count > cap_ / 2) return nullptr;
    acknowledge();
    promise(count);
    for (int idle = 0; (ready_ = made_.load(std::memory_order_acquire)) < pos_ + count;) {
      if (interrupted()) return nullptr;
      if (++idle > kSpins) std::this_thread::yield();
    }
    double *v = buf_ + (pos_ & (cap_ - 1));
    pos_ += count;
    return v;
  }
  std::int64_t taken() const { return pos_; }
  // The uniforms from the taken count `from` on stay until release(); then
  // release(at) lets the main thread reuse those before `at`.
  void hold(std::int64_t from) { held_ = from; }
  void release(std::int64_t at) {
    held_ = at < pos_ ? at : -1;
    acknowledge();
  }

  // True once the main thread has seen an interrupt. The uniforms taken
  // after it are 0.5 instead of the host's: the taker is to stop at its
  // next check, and its results are not used.
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // The taker is done: the main thread returns from serve().
  void finish() { finished_.store(true, std::memory_order_release); }

  // --- The main thread's side.

  // Draws the promised uniforms as room allows, and asks for interrupts
  // every few milliseconds, until finish().
  void serve() {
    using Clock = std::chrono::steady_clock;
    auto asked = Clock::now();
    std::int64_t made = 0;
    int idle = 0;
    while (!finished_.load(std::memory_order_acquire)) {
      const auto now = Clock::now();
      if (!interrupted() && now - asked > std::chrono::milliseconds(kPollMs)) {
        asked = now;
        if (host::interruptPending()) interrupted_.store(true, std::memory_order_release);
      }
      std::int64_t limit = std::min(bound_.load(std::memory_order_acquire),
                                    consumed_.load(std::memory_order_acquire) + cap_);
      if (interrupted()) limit = made;
      const std::int64_t run = std::min(limit - made, kDraw);
      if (run <= 0) {
        if (++idle > kSpins) std::this_thread::yield();
        continue;
      }
      idle = 0;
      double *dst = buf_ + (made & (cap_ - 1));
      const std::int64_t count = std::min(run, cap_ - (made & (cap_ - 1)));
      host::uniforms(staged_, count);
      for (std::int64_t from = 0; from < count; from += kChunk) {
        const std::int64_t to = std::min(count, from + kChunk);
        for (std::int64_t k = from; k < to; k++) StreamStore::put(dst + k, staged_[k]);
        StreamStore::publish();
        made_.store(made + to, std::memory_order_release);
      }
      made += count;
    }
  }

 private:
  static constexpr std::int64_t kChunk = 512;
  // The host's bulk draw has a fixed cost (the generator's state goes out
  // to R and back) that a chunk alone would not repay.
  static constexpr std::int64_t kDraw = 16 * kChunk;
  static constexpr int kSpins = 64;
  static constexpr int kPollMs = 5;


  // Until a uniform not taken yet is there, the taker sure to take at least
  // `more`; false when interrupted first.
  bool wait(std::int64_t more) {
    acknowledge();
    promise(more);
    int idle = 0;
    for (;;) {
      ready_ = made_.load(std::memory_order_acquire);
      if (ready_ > pos_) return true;
      if (interrupted()) return false;
      if (++idle > kSpins) std::this_thread::yield();
    }
  }

  void acknowledge() {
    const std::int64_t upTo = held_ >= 0 && held_ < pos_ ? held_ : pos_;
    consumed_.store(upTo, std::memory_order_release);
    acked_ = pos_;
  }

  std::int64_t cap_ = 0;
  Buffer<double> buf_;
  // The main thread's: uniforms drawn in bulk, then streamed into buf_.
  Buffer<double> staged_{kDraw};
  // The taker's own.
  alignas(64) std::int64_t pos_ = 0;  // uniforms taken
  std::int64_t ready_ = 0;            // made, as last seen
  std::int64_t acked_ = 0;            // taken, as last told
  std::int64_t held_ = -1;            // the first uniform in use, if any
  alignas(64) std::atomic<std::int64_t> made_{0};
  alignas(64) std::atomic<std::int64_t> consumed_{0};
  alignas(64) std::atomic<std::int64_t> bound_{0};
  alignas(64) std::atomic<bool> interrupted_{false};
  std::atomic<bool> finished_{false};
};

// The generator's services as the calling thread sees them: the feed's when
// it takes from one, else the host's.
namespace feed {

inline double uniform() {
  UniformFeed *f = UniformFeed::current();
  return f != nullptr ? f->next() : host::uniform();
}

// Takes `count` uniforms and drops them, where the host's are drawn in
// bulk.
inline void skip(std::int64_t count) {
  if (UniformFeed *f = UniformFeed::current()) {
    for (; count > 0; count--) f->next();
    return;
  }
  double drop[4096];
  for (; count > 0; count -= 4096) host::uniforms(drop, std::min<std::int64_t>(count, 4096));
}

inline bool interruptPending() {
  UniformFeed *f = UniformFeed::current();
  return f != nullptr ? f->interrupted() : host::interruptPending();
}

// The calling thread takes from `f` while the scope lasts.
class Scope {
 public:
  explicit Scope(UniformFeed &f) { UniformFeed::current() = &f; }
  ~Scope() { UniformFeed::current() = nullptr; }
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
};

}  // namespace feed
}  // namespace tork

#endif
