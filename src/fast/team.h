// A team of helper threads that lives for one call, serving the main
// thread's jobs. The main thread always works on its own jobs and never
// waits for a helper that has not joined one: a helper another process keeps
// off its processor only means fewer hands, not a stall (as a barrier of a
// parallel region would be). Helpers that find no job spin a little, then
// sleep. Jobs are tasks 0..tasks-1 claimed one at a time; worker 0 is the
// main thread, helpers get 1..seats-1, so per-worker scratch can be indexed
// by the worker. The main thread alone posts jobs.
#ifndef TORK_FAST_TEAM_H
#define TORK_FAST_TEAM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tork {
namespace fast {

class Team {
 public:
  explicit Team(int helpers) : helpers_(helpers < 0 ? 0 : helpers) {}
  Team(const Team &) = delete;
  Team &operator=(const Team &) = delete;

  int helpers() const { return helpers_; }

  // fn(task, worker) for every task, on at most `workers` workers (the main
  // thread one of them); returns when all are done.
  template <class F>
  void run(int tasks, int workers, F &&fn) {
    runWith(tasks, workers, fn, [] {});
  }

  // The same, with the main thread running mainFn first, while the helpers
  // take tasks; then the main thread takes what is left.
  template <class F, class G>
  void runWith(int tasks, int workers, F &fn, G &&mainFn) {
    if (workers > helpers_ + 1) workers = helpers_ + 1;
    if (workers <= 1 || tasks <= 0) {
      mainFn();
      for (int t = 0; t < tasks; t++) fn(t, 0);
      return;
    }
    call_ = [](void *ctx, int task, int worker) { (*static_cast<F *>(ctx))(task, worker); };
    ctx_ = &fn;
    tasks_ = tasks;
    seats_ = workers;
    next_.store(0, std::memory_order_relaxed);
    const std::uint64_t seq = (state_.load(std::memory_order_relaxed) >> kSeqShift) + 1;
    state_.store(seq << kSeqShift, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    mainFn();
    work(0);
    state_.fetch_or(kClosed, std::memory_order_acq_rel);
    while ((state_.load(std::memory_order_acquire) & kActiveMask) != 0) pause();
  }

  // A helper's loop, until stop().
  void serve() {
    std::uint64_t seen = 0;
    int idle = 0;
    for (;;) {
      std::uint64_t st = state_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire)) return;
      if ((st >> kSeqShift) == seen || (st & kClosed) != 0) {
        if (++idle < kSpins) {
          pause();
          continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        for (;;) {
          st = state_.load(std::memory_order_seq_cst);
          if (stop_.load(std::memory_order_seq_cst)) break;
          if ((st >> kSeqShift) != seen && (st & kClosed) == 0) break;
          wake_.wait(lock);
        }
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        idle = 0;
        continue;
      }
      idle = 0;
      seen = st >> kSeqShift;
      // A seat on this job, if it is still open and has one.
      int seat = -1;
      while ((st >> kSeqShift) == seen && (st & kClosed) == 0) {
        const int taken = static_cast<int>(st & kTakenMask);
        if (taken + 1 >= seats_.load(std::memory_order_relaxed)) break;
        const std::uint64_t next = st + kOneTaken + kOneActive;
        if (state_.compare_exchange_weak(st, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
          seat = taken + 1;
          break;
        }
      }
      if (seat < 0) continue;
      work(seat);
      state_.fetch_sub(kOneActive, std::memory_order_acq_rel);
    }
  }

  void stop() {
    stop_.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }

 private:
  // state_: job sequence number above bit 32, the closed bit, helpers still
  // inside the job (bits 16..30) and seats taken (bits 0..15).
  static constexpr int kSeqShift = 32;
  static constexpr std::uint64_t kClosed = std::uint64_t(1) << 31;
  static constexpr std::uint64_t kOneActive = std::uint64_t(1) << 16;
  static constexpr std::uint64_t kActiveMask = std::uint64_t(0x7fff) << 16;
  static constexpr std::uint64_t kOneTaken = 1;
  static constexpr std::uint64_t kTakenMask = 0xffff;
  static constexpr int kSpins = 1 << 12;

  static void pause() { std::this_thread::yield(); }

  void work(int worker) {
    for (;;) {
      const int t = next_.fetch_add(1, std::memory_order_relaxed);
      if (t >= tasks_) return;
      call_(ctx_, t, worker);
    }
  }

  const int helpers_;
  void (*call_)(void *, int, int) = nullptr;
  void *ctx_ = nullptr;
  int tasks_ = 0;
  std::atomic<int> seats_{0};
  std::atomic<int> next_{0};
  std::atomic<std::uint64_t> state_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// fn(first, last) over the stretches of [0, count), on the team when count
// is large: for loops whose every element is its own, so that the split
// changes no result.
template <class F>
void forStretches(Team &team, int threads, std::int64_t count, F &&fn) {
  constexpr std::int64_t kStretch = std::int64_t{1} << 15;
  if (count < 4 * kStretch) threads = 1;
  const int tasks = static_cast<int>((count + kStretch - 1) / kStretch);
  team.run(tasks, threads, [&](int t, int) {
    const std::int64_t first = t * kStretch;
    fn(first, first + kStretch < count ? first + kStretch : count);
  });
}

}  // namespace fast
}  // namespace tork

#endif
