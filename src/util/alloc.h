// Heap allocation for the core. Every buffer is malloc'ed so that arrays
// handed to callers can be released with free(). A failed allocation throws
// std::bad_alloc, which the host entry catches before raising an R error.
#ifndef TORK_ALLOC_H
#define TORK_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tork {

// count elements of T, uninitialised; count 0 still yields a unique block.
template <class T>
T *allocArray(std::int64_t count) {
  if (count < 0 || static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T))
    throw std::bad_alloc();
  std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
  void *p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T *>(p);
}

// count elements of T, every byte zero (calloc: fresh pages cost nothing
// until touched).
template <class T>
T *allocZeroed(std::int64_t count) {
  if (count < 0 || static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T))
    throw std::bad_alloc();
  void *p = std::calloc(count == 0 ? 1 : static_cast<std::size_t>(count), sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T *>(p);
}

// Pointer arrays start null so a partly filled one can still be released.
template <class T>
T **allocPointers(std::int64_t count) {
  return allocZeroed<T *>(count);
}

}  // namespace tork

#endif
