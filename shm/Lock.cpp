/*
 * Implements CLock's per-thread recursion and CProcessLock's named mutex. Lock calls Acquire only
 * when the caller is not already the owner. Unlock calls Release only when its depth drops to 0.
 * Acquire records whether a dead owner abandoned the mutex.
 */
#include "shm/Lock.h"

#include <cstdio>
#include <cstdlib>

void CLock::Lock() {
  const DWORD self = GetCurrentThreadId();
  if (ownerThread.load(std::memory_order_relaxed) != self) {
    Acquire();
    ownerThread.store(self, std::memory_order_relaxed);
    depth.store(0, std::memory_order_relaxed);
  }
  // For example, a second Lock by the owner skips Acquire and takes depth from 1 to 2; the second
  // of two Unlocks brings it to 0 and releases.
  depth.store(depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void CLock::Unlock() {
  if (ownerThread.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
  const std::int32_t left = depth.load(std::memory_order_relaxed) - 1;
  depth.store(left, std::memory_order_relaxed);
  if (left == 0) {
    // Cleared before the release: once the mutex is free another thread of
    // this process may take it and store its own id at once.
    ownerThread.store(0, std::memory_order_relaxed);
    Release();
  }
}

CProcessLock::CProcessLock(const char *name) {
  mutex.Set(CreateMutexA(nullptr, FALSE, name));
  // GetLastError must be read right after CreateMutexA, before any other call can overwrite it.
  created = GetLastError() != ERROR_ALREADY_EXISTS;
}

CProcessLock::~CProcessLock() = default;

void CProcessLock::Acquire() {
  const DWORD result = WaitForSingleObject(mutex.Get(), INFINITE);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
    // An abandoned mutex is still owned by the caller; the flag is overwritten on each outermost
    // acquire.
    abandoned = result == WAIT_ABANDONED;
    return;
  }
  std::fprintf(stderr, "tarn: waiting for the store mutex failed (result %u, error %u)\n",
               static_cast<unsigned>(result), static_cast<unsigned>(GetLastError()));
  std::abort();
}

void CProcessLock::Release() {
  ReleaseMutex(mutex.Get());
}
