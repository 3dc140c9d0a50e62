// A process's view of one store: its named mutex, its 128 MiB segment mapped at
// kSegmentBase and the heap inside it. Process-local; one per process, reached
// through g_shmContext (built and destroyed by tarn::Manager).
#pragma once

#include <cstdint>
#include <string>

class CProcessLock;
class CSharedMemory;
class ShmHeap;

constexpr std::uintptr_t kSegmentBase = 0x40000000;
constexpr std::uint32_t kSegmentSize = 0x08000000;

class ShmContext {
 public:
  // Creates or opens the store mutex and the segment named after path (null
  // allowed). A segment that cannot be had leaves the context without heap;
  // the constructor does not throw for that.
  explicit ShmContext(const char *path);
  ~ShmContext();
  ShmContext(const ShmContext &) = delete;
  ShmContext &operator=(const ShmContext &) = delete;

  // These throw std::runtime_error("heap not created") when the process has no
  // context or its context has no heap. The caller holds the store mutex.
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

  // Letters and digits kept, every other byte as two lower-case hex digits.
  static std::string encodePath(const char *path);
  // "Global\tarnshma_<encoded>_40000000_08000000.lck" / ".mem"
  static std::string mutexName(const char *path);
  static std::string segmentName(const char *path);

 private:
  CProcessLock *lock = nullptr;
  CSharedMemory *memory = nullptr;
  ShmHeap *heap = nullptr;
  std::string path;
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
