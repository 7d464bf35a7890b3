// An owned, uninitialised array of a trivial type: the working storage of
// the threaded engine. Unlike std::vector it does not write the elements it
// makes (the draw and member arrays are n*M*q long and written in full
// before they are read), and it reads as the plain pointer that the kernels
// index. A failed allocation throws std::bad_alloc, the one type the entry
// frame (util/entry.h) maps to "not enough memory".
#ifndef TORK_UTIL_BUFFER_H
#define TORK_UTIL_BUFFER_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "util/alloc.h"

namespace tork {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                "a Buffer holds plain data only");

 public:
  Buffer() = default;
  // count elements; count 0 still owns a unique block.
  explicit Buffer(std::int64_t count) : p_(allocArray<T>(count)) {}

  // count elements, every byte zero.
  static Buffer zeroed(std::int64_t count) {
    Buffer b;
    b.p_.reset(allocZeroed<T>(count));
    return b;
  }

  T *get() const { return p_.get(); }
  operator T *() const { return p_.get(); }

 private:
  std::unique_ptr<T, FreeDeleter> p_;
};

}  // namespace tork

#endif
