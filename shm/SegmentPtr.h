// Shared owners kept inside the segment. The count block lives in the segment
// heap, has no virtual functions and counts atomically, so any process (or
// module) can copy or drop the last owner. The pointee is deleted through its
// own (final) type.
#pragma once

#include <boost/interprocess/smart_ptr/shared_ptr.hpp>
#include <type_traits>

#include "shm/ShmObject.h"

namespace tarn {

template <class T>
struct shmDeleter;

// The count block of a shmSharedPtr<T>: counts, the owned pointer and two
// empty bases (the allocator and the deleter).
template <class T>
using shmCountBlock =
    boost::interprocess::ipcdetail::sp_counted_impl_pd<shmAallocator<void>, shmDeleter<T>>;

template <class T>
struct shmDeleter {
  using pointer = T *;
  void operator()(T *p) const {
    // Checked here, where T and the count block are complete.
    static_assert(!std::is_polymorphic<T>::value, "segment types must not be polymorphic");
    static_assert(!std::is_polymorphic<shmCountBlock<T>>::value,
                  "the count block lives in the segment");
    delete p;
  }
};

template <class T>
using shmSharedPtr = boost::interprocess::shared_ptr<T, shmAallocator<void>, shmDeleter<T>>;

// Builds the owner of a freshly made segment object. When the count block
// cannot be taken, the object is deleted and the exception passes on.
template <class T>
shmSharedPtr<T> makeShmShared(T *object) {
  static_assert(!std::is_polymorphic<T>::value, "segment types must not be polymorphic");
  return shmSharedPtr<T>(object);
}

}  // namespace tarn
