// A process-local recursive lock for process-wide state that static
// destructors may still reach (a release run by another object's destructor
// at exit). It is constant-initialised, so it works before any constructor of
// the process has run; it is never destroyed (its destructor is trivial), so
// it still works after the destructors have; and it allocates nothing.
//
// The owning thread may take it again; each lock() needs its unlock(). Only
// threads of one process share it. A fork() child must not use it when
// another thread of the parent held it at the fork.
#pragma once

#include <pthread.h>

#include <type_traits>

namespace tarn {

class StaticRecursiveLock {
 public:
  constexpr StaticRecursiveLock() = default;
  StaticRecursiveLock(const StaticRecursiveLock &) = delete;
  StaticRecursiveLock &operator=(const StaticRecursiveLock &) = delete;

  // Returns once the calling thread holds the lock.
  void lock() noexcept;
  // Gives back one level of the calling thread's hold.
  void unlock() noexcept;

 private:
  // The one thing of the platform here: the lock has to be spelled out as a
  // constant for the compiler to place it without running code.
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

static_assert(std::is_trivially_destructible<StaticRecursiveLock>::value,
              "a lock that static destructors may use must never be destroyed");

}  // namespace tarn
