// The fast draws. The host's uniforms (and, unless normals come by
// inversion, its normals) are taken in order, block by block, on the main
// thread, while the other threads turn the blocks already taken into draws:
// component choice, quantiles and mean + F z. A ring of blocks bounds the
// memory; no thread waits for a whole block to finish unless the ring is
// full. i observation, j draw, k component, l and m error-prone covariates,
// b a block of observations.
#include "fast/sampling/draws.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fast/team.h"
#include "util/alloc.h"
#include "util/feed.h"
#include "util/host.h"
#include "util/stream_store.h"
#include "util/threads.h"

namespace tork {
namespace fast {

namespace {

using std::int64_t;

// Values taken from the host per block, blocks in the ring, and values a
// thread draws per claim.
constexpr int64_t kBlockValues = 1 << 15;
constexpr int64_t kSlots = 8;
constexpr int64_t kClaimValues = 1 << 11;

// The rule of `sample` for one uniform: the first k with u in (c[k], c[k+1]]
// of the running sums, c[0] = -0.1, the last component at the latest.
inline int chooseComponent(double u, const double *p, int K) {
  int k = 0;
  double lo = -0.1, hi = 0.0 + p[0];
  while (k < K - 1 && !(u > lo && u <= hi)) {
    k++;
    lo = hi;
    hi = hi + p[k];
  }
  return k;
}

// One observation's M draws from its block values: M uniforms, then the
// normals of draw 0, draw 1, ... (as uniform pairs under inversion, turned
// into normals in place: normal t reads pair t, at or after position t).
void drawFromValues(const MixtureModel &m, int64_t i, double *vals, bool inversion, double *out,
                    int64_t pairStride, int64_t covStride) {
  const int64_t M = m.M, q = m.q, K = m.K;
  double *z = vals + M;
  if (inversion)
    for (int64_t t = 0; t < M * q; t++) z[t] = host::inversionNormal(z[2 * t], z[2 * t + 1]);
  for (int64_t j = 0; j < M; j++) {
    const int64_t k = chooseComponent(vals[j], m.prob + i * K, m.K);
    const double *mean = m.mean + (i * K + k) * q;
    const double *factor = m.chol + k * q * q;
    const double *zj = z + j * q;
    double *dst = out + (i * M + j) * pairStride;
    for (int64_t l = 0; l < q; l++) {
      double x = mean[l];
      for (int64_t mm = 0; mm < q; mm++) x = x + factor[l * q + mm] * zj[mm];
      dst[l * covStride] = x;
    }
  }
}


// The host values of observations first..last-1, in the plain order.
template <class Store>
void takeValues(const MixtureModel &m, int64_t first, int64_t last, bool inversion, double *v) {
  const int64_t M = m.M, q = m.q;
  UniformFeed *feed = UniformFeed::current();
  if (feed != nullptr && inversion) {
    // Uniforms alone, in the same order.
    feed->take<Store>(v, (last - first) * (M + 2 * M * q));
    Store::publish();
    return;
  }
  for (int64_t i = first; i < last; i++) {
    for (int64_t j = 0; j < M; j++) Store::put(v++, host::uniform());
    if (inversion)
      for (int64_t t = 0; t < 2 * M * q; t++) Store::put(v++, host::uniform());
    else
      for (int64_t t = 0; t < M * q; t++) Store::put(v++, host::normal());
  }
  Store::publish();
}

}  // namespace

// The ring's shared state. A slot's claim holds (b + kSlots) << 32 | the
// next unclaimed observation of block b, the block the slot holds (b below
// 0 before the first); putting the block in the same word as the count
// keeps a thread from claiming in a slot that has moved on to a later
// block. done counts the observations of that block already drawn.
struct DrawRing {
  // A cache line per slot: the threads drawing one block do not slow those
  // drawing the next.
  struct alignas(64) Slot {
    std::atomic<int64_t> claim;
    std::atomic<int64_t> done;
    // The block's host values: the slot's own storage, or where a feed
    // holds them.
    double *vals;
  };
  Slot slots[kSlots];
  std::atomic<bool> stop{false};
  DrawRing() { reset(); }
  // Before a run, while no other thread looks.
  void reset() {
    for (int64_t s = 0; s < kSlots; s++) {
      slots[s].claim.store(s << 32, std::memory_order_relaxed);
      slots[s].done.store(0, std::memory_order_relaxed);
    }
    stop.store(false, std::memory_order_relaxed);
  }
};

namespace {

enum class Claim { drew, exhausted, notReady };

struct Pipeline {
  const MixtureModel &m;
  double *out;
  int64_t pairStride, covStride;
  bool inversion;
  int64_t n, perObs, block, blocks, claimObs;
  double *vals;  // kSlots blocks of block * perObs values
  DrawRing &ring;

  int64_t size(int64_t b) const { return std::min(n, (b + 1) * block) - b * block; }
  double *slot(int64_t b) const { return vals + (b % kSlots) * block * perObs; }
  double *valuesOf(int64_t b) const { return ring.slots[b % kSlots].vals; }

  // Claims a run of block b's observations and draws them.
  Claim draw(int64_t b) const {
    std::atomic<int64_t> &c = ring.slots[b % kSlots].claim;
    int64_t cur = c.load(std::memory_order_acquire);
    for (;;) {
      const int64_t held = (cur >> 32) - kSlots;
      if (held < b) return Claim::notReady;
      if (held > b) return Claim::exhausted;
      const int64_t next = cur & 0xffffffff, count = size(b);
      if (next >= count) return Claim::exhausted;
      const int64_t take = std::min(claimObs, count - next);
      if (c.compare_exchange_weak(cur, cur + take, std::memory_order_acq_rel,
                                  std::memory_order_acquire)) {
        double *v = valuesOf(b);
        for (int64_t i = b * block + next; i < b * block + next + take; i++)
          drawFromValues(m, i, v + (i - b * block) * perObs, inversion, out, pairStride,
                          covStride);
        ring.slots[b % kSlots].done.fetch_add(take, std::memory_order_release);
        return Claim::drew;
      }
    }
  }

  // Draws from the blocks in order until all are drawn or the run stops.
  void work() const {
    for (int64_t b = 0; b < blocks;) {
      const Claim got = draw(b);
      if (got == Claim::exhausted) {
        b++;
      } else if (got == Claim::notReady) {
        if (ring.stop.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
      }
    }
  }

  // The main thread: takes the host values block by block, helping with the
  // draws while the ring is full; then draws with the others. The values a
  // feed holds in one piece are read where they are, and released once
  // their block is drawn.
  void produce() const {
    UniformFeed *feed = inversion ? UniformFeed::current() : nullptr;
    int64_t start[kSlots];  // the feed's count taken before the slot's block
    if (feed != nullptr) feed->hold(feed->taken());
    for (int64_t b = 0; b < blocks; b++) {
      if (b > 0 && feed::interruptPending()) {
        ring.stop.store(true, std::memory_order_release);
        return;
      }
      const int64_t s = b % kSlots;
      if (b >= kSlots) {
        while (ring.slots[s].done.load(std::memory_order_acquire) < size(b - kSlots))
          if (draw(b - kSlots) != Claim::drew) std::this_thread::yield();
        if (feed != nullptr) feed->release(start[(s + 1) % kSlots]);
      }
      double *held = nullptr;
      if (feed != nullptr) {
        start[s] = feed->taken();
        held = feed->view(size(b) * perObs);
      }
      ring.slots[s].vals = held != nullptr ? held : slot(b);
      if (held == nullptr)
        takeValues<StreamStore>(m, b * block, b * block + size(b), inversion, slot(b));
      ring.slots[s].done.store(0, std::memory_order_relaxed);
      ring.slots[s].claim.store((b + kSlots) << 32, std::memory_order_release);
    }
    work();
  }
};

// Values per observation and observations per block.
struct Plan {
  int64_t perObs, block;
};
Plan planOf(const MixtureModel &m, bool inversion) {
  const int64_t n = m.n, M = m.M, q = m.q;
  const int64_t perObs = inversion ? M + 2 * M * q : M + M * q;
  return Plan{perObs, std::min(n, std::max<int64_t>(1, kBlockValues / perObs))};
}

}  // namespace

DrawBuffers::DrawBuffers(const MixtureModel &m, bool inversion) : ring(std::make_unique<DrawRing>()) {
  if (m.n > 0 && m.M > 0) {
    const Plan plan = planOf(m, inversion);
    vals = Buffer<double>(kSlots * plan.block * plan.perObs);
  }
}

DrawBuffers::~DrawBuffers() = default;

namespace {

// Runs the pipeline's main thread and helpers: an OpenMP team, or the
// call's own. Without scratch the buffers are allocated here.
template <class Launch>
bool drawWith(const MixtureModel &m, double *out, int64_t pairStride, int64_t covStride,
              int nThreads, bool inversion, DrawBuffers *buffers, Launch launch) {
  const int64_t n = m.n, q = m.q;
  if (n <= 0 || m.M <= 0) return true;
  const Plan plan = planOf(m, inversion);
  if (q == 0) {
    // Nothing is drawn, but the component uniforms still advance the
    // generator.
    for (int64_t first = 0; first < n; first += plan.block) {
      if (first > 0 && feed::interruptPending()) return false;
      const int64_t last = std::min(n, first + plan.block);
      feed::skip((last - first) * m.M);
    }
    return true;
  }
  const int64_t perObs = plan.perObs, block = plan.block;
  // A value costs about a walk: a quantile or a multiply-add. The main
  // thread's generator paces the rest: a few threads keep up with it, the
  // more the larger the factors; values drawn ahead by a feed keep every
  // thread busy.
  int threads = threadsFor(n * perObs, nThreads);
  if (UniformFeed::current() == nullptr) threads = std::min(threads, 3 + static_cast<int>(q));
  Buffer<double> ownVals;
  if (buffers == nullptr)
    ownVals = Buffer<double>(threads == 1 ? block * perObs : kSlots * block * perObs);
  double *vals = buffers != nullptr ? buffers->vals.get() : ownVals.get();
  if (threads == 1) {
    for (int64_t first = 0; first < n; first += block) {
      if (first > 0 && feed::interruptPending()) return false;
      const int64_t last = std::min(n, first + block);
      takeValues<PlainStore>(m, first, last, inversion, vals);
      for (int64_t i = first; i < last; i++)
        drawFromValues(m, i, vals + (i - first) * perObs, inversion, out, pairStride, covStride);
    }
    return true;
  }
  std::unique_ptr<DrawRing> ownRing;
  if (buffers == nullptr) ownRing = std::make_unique<DrawRing>();
  DrawRing *ring = buffers != nullptr ? buffers->ring.get() : ownRing.get();
  ring->reset();
  const Pipeline pipe{m,
                      out,
                      pairStride,
                      covStride,
                      inversion,
                      n,
                      perObs,
                      block,
                      (n + block - 1) / block,
                      std::max<int64_t>(1, kClaimValues / perObs),
                      vals,
                      *ring};
  launch(pipe, threads);
  // Every block is drawn: a feed may reuse what it held.
  if (UniformFeed *feed = inversion ? UniformFeed::current() : nullptr) feed->release(feed->taken());
  return !ring->stop.load();
}

}  // namespace

bool drawMixture(const MixtureModel &m, double *out, int64_t pairStride, int64_t covStride,
                 int nThreads, bool inversion) {
  return drawWith(m, out, pairStride, covStride, nThreads, inversion, nullptr,
                  [](const Pipeline &pipe, int threads) {
                    // Thread 0 of the team is the calling, main thread: the
                    // host's one caller.
                    TORK_OMP(parallel num_threads(threads)) {
                      if (threadIndex() == 0)
                        pipe.produce();
                      else
                        pipe.work();
                    }
                  });
}

bool drawMixture(const MixtureModel &m, double *out, int64_t pairStride, int64_t covStride,
                 Team &team, int nThreads, bool inversion, DrawBuffers &buffers) {
  return drawWith(m, out, pairStride, covStride, nThreads, inversion, &buffers,
                  [&team](const Pipeline &pipe, int threads) {
                    auto help = [&pipe](int, int) { pipe.work(); };
                    team.runWith(threads - 1, threads, help, [&pipe] { pipe.produce(); });
                  });
}

}  // namespace fast
}  // namespace tork
