// Placing objects and containers in the segment. Every allocation goes through
// the calling process's ShmContext and runs with the store mutex held.
//
// Rules for every type placed in the segment (see docs/design.md): no virtual
// functions (each process and module has its code elsewhere), no pointer into
// process memory, final classes deleted through their own type.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

#include "shm/ShmContext.h"

namespace tarn {

// The segment heap cannot hold what was asked for: the one failure that
// freeing blocks of the store can mend. Other allocation failures (the
// process's own memory) are plain std::bad_alloc.
class SegmentFull : public std::bad_alloc {
 public:
  // Says which: no room in the heap, or pages the system would not give it.
  SegmentFull();
  const char *what() const noexcept override { return why; }

 private:
  char why[192];
};

// Base of the store's objects that live in the segment. Deliberately not
// polymorphic: derived classes are final and deleted by their own type.
class shmObject {
 public:
  // std::runtime_error("heap not created") without heap; SegmentFull when
  // the heap cannot hold the object.
  static void *operator new(std::size_t size);
  // Without a heap there is nothing to give the memory back to: does nothing.
  static void operator delete(void *p) noexcept;
  static void operator delete(void *p, std::size_t) noexcept { operator delete(p); }

 protected:
  shmObject() = default;
  ~shmObject() = default;
};

// Stateless allocator over the segment heap; every instance equals every other.
template <class T>
class shmAallocator {
 public:
  using value_type = T;
  using pointer = T *;
  using const_pointer = const T *;
  using void_pointer = void *;
  using const_void_pointer = const void *;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  template <class U>
  struct rebind {
    using other = shmAallocator<U>;
  };

  shmAallocator() noexcept = default;
  template <class U>
  shmAallocator(const shmAallocator<U> &) noexcept {}

  T *allocate(size_type n) {
    // The heap takes signed 32-bit requests: a larger one goes to it as one it
    // refuses, after its "heap not created" check.
    const bool fits =
        n <= max_size() && n * sizeof(T) <= static_cast<size_type>(std::numeric_limits<int>::max());
    void *p = ShmContext::allocate(fits ? static_cast<int>(n * sizeof(T)) : -1);
    if (!p) throw SegmentFull();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_type) { ShmContext::deallocate(p); }
  // Counts whose bytes fit 32 bits.
  size_type max_size() const noexcept { return size_type{0xFFFFFFFFu} / sizeof(T); }
};

template <>
class shmAallocator<void> {
 public:
  using value_type = void;
  using pointer = void *;
  using const_pointer = const void *;
  using void_pointer = void *;
  using const_void_pointer = const void *;
  template <class U>
  struct rebind {
    using other = shmAallocator<U>;
  };
  shmAallocator() noexcept = default;
  template <class U>
  shmAallocator(const shmAallocator<U> &) noexcept {}
};

template <class T, class U>
bool operator==(const shmAallocator<T> &, const shmAallocator<U> &) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const shmAallocator<T> &, const shmAallocator<U> &) noexcept {
  return false;
}

}  // namespace tarn
