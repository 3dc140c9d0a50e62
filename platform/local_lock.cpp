/*
 * Forwards each call straight to the constant-initialised recursive pthread mutex.
 */
#include "platform/local_lock.h"

namespace tarn {

void StaticRecursiveLock::lock() noexcept {
  pthread_mutex_lock(&mutex_);
}

void StaticRecursiveLock::unlock() noexcept {
  pthread_mutex_unlock(&mutex_);
}

}  // namespace tarn
