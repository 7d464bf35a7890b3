// Stores that the main thread makes into values another thread reads next.
// Plain stores of lines another core last touched wait for that core at
// every line, which more than doubled the cost of each uniform; streaming
// stores do not. The same bits either way.
#ifndef TORK_UTIL_STREAM_STORE_H
#define TORK_UTIL_STREAM_STORE_H

#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tork {

struct PlainStore {
  static void put(double *p, double v) { *p = v; }
  static void publish() {}
};

#if defined(__x86_64__) && defined(__SSE2__)
struct StreamStore {
  static void put(double *p, double v) {
    long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long *>(p), bits);
  }
  // Streaming stores are weakly ordered: fence before the release that
  // hands the values over.
  static void publish() { _mm_sfence(); }
};
#else
using StreamStore = PlainStore;
#endif

}  // namespace tork

#endif
