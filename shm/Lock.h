// Locks of the segment layer: a per-thread recursive lock over an underlying
// object, and the store's named mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win.h"
#include "shm/Handle.h"

// A lock the owning thread may take again and again. It remembers the owner
// and counts the depth, so the underlying object is waited on only at the
// outermost Lock and given back only at the matching last Unlock. Derived
// classes do the real waiting and releasing. Process-local.
class CLock {
 public:
  CLock() = default;
  // A lock still held is not given back.
  virtual ~CLock() = default;
  CLock(const CLock &) = delete;
  CLock &operator=(const CLock &) = delete;

  // Returns only once the calling thread holds the lock.
  virtual void Lock();
  // Gives back one level of the calling thread's hold; ignored when the
  // calling thread does not hold the lock.
  virtual void Unlock();

  // The thread that holds the lock, 0 when none. Exact when the calling
  // thread asks whether it is the owner (the heap's debug check does).
  DWORD OwnerThread() const { return ownerThread.load(std::memory_order_relaxed); }
  std::int32_t Depth() const { return depth.load(std::memory_order_relaxed); }

 protected:
  // Blocks until the calling thread owns the underlying object.
  virtual void Acquire() = 0;
  virtual void Release() = 0;

 private:
  // Other threads read ownerThread without holding anything, but only compare
  // it with their own id, which nobody else ever stores; only the owner
  // writes both fields. Relaxed atomics say exactly that.
  std::atomic<DWORD> ownerThread{0};
  std::atomic<std::int32_t> depth{0};
};

// CLock over a named mutex shared by every process that opens the name.
class CProcessLock : public CLock {
 public:
  // Creates the named mutex, or opens it when it exists.
  explicit CProcessLock(const char *name);
  // Closes the handle without releasing the mutex; the owner unlocks first.
  ~CProcessLock() override;

  // True when this process made the mutex rather than opening an existing one.
  bool IsCreated() const { return created; }
  // False when the mutex could be neither created nor opened.
  bool IsValid() const { return mutex.IsValid(); }
  // Whether the hold that the calling thread took last came from an owner
  // that ended without giving the mutex back; asking forgets it. The owner
  // asks, right after its outermost Lock, before it trusts what the mutex
  // guards.
  // The next opener of the name makes a new mutex; see ForgetObjectName.
  bool ForgetName() { return ForgetObjectName(mutex.Get()) != FALSE; }
  // Whether its name still leads to this mutex; see ObjectNameLeadsHere.
  bool NameLeadsHere() { return ObjectNameLeadsHere(mutex.Get()) != FALSE; }
  bool TakeAbandoned() {
    const bool was = abandoned;
    abandoned = false;
    return was;
  }

 protected:
  // A mutex abandoned by a dead owner counts as acquired (TakeAbandoned
  // tells). A wait that fails
  // ends the process: the callers rely on holding the lock once Lock returns.
  void Acquire() override;
  void Release() override;

 private:
  CHandle mutex;
  bool created = false;
  bool abandoned = false;  // written and read by the owner only
};
