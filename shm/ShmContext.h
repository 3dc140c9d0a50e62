// A process's view of one store: its named mutex, its 128 MiB segment mapped at
// kSegmentBase and the heap inside it. Process-local; one per process, reached
// through g_shmContext (built and destroyed by tarn::Manager).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shm/HeapJournal.h"
#include "shm/SegmentLayout.h"

class CProcessLock;
class CSharedMemory;
class ShmHeap;

class ShmContext {
 public:
  // Judges a root object that processes which all went away left in the
  // segment: empty when it may be used, else why not. It may also make the
  // root ready for its new holders (nobody else holds the segment yet). Runs
  // under the store mutex, after the heap's own invariants held.
  using LeftOverCheck = std::function<std::string(void *root, const ShmHeap &heap)>;

  // Creates or opens the store mutex and the segment named after path (null
  // allowed). A segment that cannot be had leaves the context without heap;
  // the constructor does not throw for that.
  //
  // A segment whose holders all went away (killed, or gone without closing
  // the store) is kept while it holds a root object: its heap is taken over
  // when its invariants and `check` hold, and formatted anew otherwise;
  // leftOverNote() then says which. A store taken over is recorded as open
  // for `folder` (none: the record stays as it is).
  explicit ShmContext(const char *path, LeftOverCheck check = nullptr,
                      const FolderIdentity &folder = FolderIdentity());
  ~ShmContext();
  ShmContext(const ShmContext &) = delete;
  ShmContext &operator=(const ShmContext &) = delete;

  // These throw std::runtime_error("heap not created") when the process has no
  // context or its context has no heap, followed by heapFailure() when that
  // says why. The caller holds the store mutex.
  static void *rootObject();
  static void setRootObject(void *object);
  static void *allocate(int n);
  static void deallocate(void *p);
  // The context's path; the process must have a context.
  static const char *currentPath();

  CProcessLock *getLock() const { return lock; }
  CSharedMemory *getMemory() const { return memory; }
  ShmHeap *getHeap() const { return heap; }
  const std::string &getPath() const { return path; }
  // Empty, or what became of a segment left over by processes that went away.
  const std::string &leftOverNote() const { return leftOver; }
  // Empty, or why the context has no lock or no heap when the system told:
  // a mutex or segment name held by another user, named with its owner.
  const std::string &failure() const { return failed; }
  // Empty, or why the context has no heap when the system told: the
  // segment's address range taken in this process and by what, or /dev/shm
  // short of the room the segment needs.
  const std::string &heapFailure() const { return heapMissing; }
  // Why the last allocation found no room when the heap could have grown but
  // the system refused it the pages (a full /dev/shm); empty otherwise.
  static std::string growthFailure();
  // Keeps `held` (the lock on the store's folder, say) for as long as the
  // context lives; it is let go of after the segment and the mutex.
  void holdWhileOpen(std::shared_ptr<void> held) { this->held = std::move(held); }

  // Whether the segment of that name holds an open store (its root object is
  // set), looked at from outside: nothing is opened as a holder or changed.
  static bool segmentHoldsStore(const std::string &segmentName);

  // Letters and digits kept, every other byte as two lower-case hex digits.
  static std::string encodePath(const char *path);
  // "Global\tarnshma_<encoded>_40000000_08000000.lck" / ".mem"
  static std::string mutexName(const char *path);
  static std::string segmentName(const char *path);
  // ".jnl": the heap's undo record (shm/HeapJournal.h).
  static std::string journalName(const char *path);

  // The folder recorded for the segment's store (device 0: none), and its
  // recording. Store mutex held.
  FolderIdentity storeFolder() const;
  void recordStoreFolder(const FolderIdentity &folder);

  // Restores the heap that a holder which died owning the store mutex left;
  // the caller has just acquired it. Store mutex held.
  void recoverAbandoned();
  // Why the record a dead holder left was not applied, once; empty when it
  // was (or none was left). The store must then be judged as it stands.
  std::string takeRecordDamage();
  // Lets go of the names of the store's objects, so that the next opener
  // makes new ones, while this process, and every other holder, keeps its
  // own: for a store that must not be handed to anyone any more.
  void forgetNames();
  // Whether the segment's name still leads to this segment: no opener of the
  // path can have made a new one.
  bool segmentNameHeld() const;
  // Whether this process is the segment's only live holder.
  bool heldAlone() const;

 private:
  void takeOver(const LeftOverCheck &check, const FolderIdentity &folder);
  bool openJournal(const std::string &name);
  // The side section as for a segment without a store.
  void forgetStore();

  CProcessLock *lock = nullptr;
  CSharedMemory *memory = nullptr;
  ShmHeap *heap = nullptr;
  HeapJournal *journal = nullptr;
  std::string path;
  std::string leftOver;
  std::string failed;
  std::string recordDamage;
  std::string heapMissing;
  std::shared_ptr<void> held;
};

extern ShmContext *g_shmContext;

// Holds the process's store mutex for a scope. Nests on one thread. Throws
// std::runtime_error("lck not created") when the process has no store mutex.
class ShmLock {
 public:
  ShmLock();
  ~ShmLock();
  ShmLock(const ShmLock &) = delete;
  ShmLock &operator=(const ShmLock &) = delete;
};
