// Blocks of bytes and how their pages are had: a sized block, a block whose
// parts can be committed, process memory reserved up front and committed on
// demand, and the store's named section mapped at the segment base.
// All process-local; none of these objects is ever placed in the segment.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win.h"
#include "shm/Handle.h"

// Page size of the system; 0 until the first CVirtualMemory is built.
extern std::atomic<std::uint32_t> g_pageSize;

// A sized block: its first element and its length.
template <class T>
class CPtr {
 public:
  CPtr() = default;
  virtual ~CPtr() = default;
  CPtr(const CPtr &) = delete;
  CPtr &operator=(const CPtr &) = delete;

  std::uint32_t GetSize() const { return size; }
  void SetSize(std::uint32_t newSize) { size = newSize; }
  T *GetData() const { return data; }

  // p - data, or 0xFFFFFFFF when p is not inside the block.
  std::uint32_t OffsetOf(const T *p) const {
    return Contains(p) ? static_cast<std::uint32_t>(p - data) : 0xFFFFFFFFu;
  }
  bool Contains(const T *p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    return data != nullptr && at >= begin && at - begin < size;
  }

 protected:
  std::uint32_t size = 0;
  T *data = nullptr;
};

// A block whose parts are made usable on request.
class CMemory : public CPtr<unsigned char> {
 public:
  // Makes the bytes from p to p + len readable and writable; false when they
  // could not be. This base has nothing to do.
  virtual bool Commit(unsigned char *p, std::uint32_t len);
};

// Process memory reserved at once and committed from the bottom up as asked.
class CVirtualMemory : public CMemory {
 public:
  CVirtualMemory();
  ~CVirtualMemory() override;

  static std::uint32_t PageSize() { return g_pageSize.load(std::memory_order_relaxed); }
  // A request of at most a page commits 1/kCommitParts of the block at once:
  // each commit is a system call, made under the store mutex, so the small
  // allocations that follow (nodes, strings) find their pages committed,
  // while a store that stays small commits about 11 MiB of its 128 MiB.
  static constexpr std::uint32_t kCommitParts = 12;
  // len when above a page; else the larger of a kCommitParts-th of the block
  // and a page.
  std::uint32_t CommitChunk(std::uint32_t len) const;
  // Commits at least the bytes from p to p + len (a small request
  // CommitChunk(len) bytes from p on). False, with nothing handed out, when
  // the system cannot back the pages or p is not in the block.
  bool Commit(unsigned char *p, std::uint32_t len) override;
  // Gives back memory this object reserved itself, then forgets the block.
  virtual void Free();
  // Starts the committed run at the base and commits the first chunk.
  void InitCommit();
  // Reserves pages (at least one) of process memory.
  bool Create(int pages);

  // End of the bottom run this process committed itself.
  unsigned char *CommittedEnd() const { return committedEnd; }
  // The last error of the last commit that the system refused since
  // ForgetCommitFailure; ERROR_SUCCESS when none was.
  DWORD CommitFailure() const { return commitFailure; }
  void ForgetCommitFailure() { commitFailure = ERROR_SUCCESS; }

 protected:
  unsigned char *committedEnd = nullptr;
  DWORD commitFailure = ERROR_SUCCESS;
  bool commitOnDemand = true;
  bool ownsMemory = true;

 private:
  void FreeOwn();
};

// The store's named section backed by the paging file, its whole view mapped
// at the segment base so that pointers into it hold in every process. Pages
// committed through any process's view are committed for all of them.
class CSharedMemory : public CVirtualMemory {
 public:
  CSharedMemory();
  ~CSharedMemory() override;

  // Creates or opens the section of pages (at least one) and maps its view.
  bool Create(int pages, const char *name);
  bool CreateMapping(const char *name);
  // Ask, before Create, to be handed what holders that all went away left in
  // the section instead of a new one.
  void SetKeepLeftOver(bool keep) { keepLeftOver = keep; }
  // True when this process made the section rather than opening it.
  bool IsCreated() const { return created; }
  // True when the section was left by holders that all went away (only with
  // SetKeepLeftOver); IsCreated is false then.
  bool IsLeftOver() const { return leftOver; }
  // The last holder to leave keeps the section's name, and so its contents,
  // while the 32-bit word at offset is not 0.
  bool KeepWhileWordSet(std::uint32_t offset);
  bool HasMapping() const { return mapping.IsValid(); }
  // The next opener of the name makes a new section; see ForgetObjectName.
  bool ForgetName() { return ForgetObjectName(mapping.Get()) != FALSE; }
  // Whether its name still leads to this section; see ObjectNameLeadsHere.
  bool NameLeadsHere() { return ObjectNameLeadsHere(mapping.Get()) != FALSE; }
  // Whether this process is its only holder; see SectionHeldByCallerAlone.
  bool HeldAlone() { return SectionHeldByCallerAlone(mapping.Get()) != FALSE; }
  // Unmaps the view and closes the section; nothing when there is no view.
  void Free() override;

 private:
  void Unmap();

  CHandle mapping;
  bool created = false;
  bool keepLeftOver = false;
  bool leftOver = false;
};

// Bytes from the segment base on that this process can read: the committed
// pages there, 0 when none are.
std::size_t readableSegmentBytes();
