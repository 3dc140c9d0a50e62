/*
 * Reserves process memory, or maps the store's named section at kSegmentBase, and commits pages
 * from the bottom up as Commit asks. committedEnd tracks the run this process committed. Before
 * committing, Commit asks the system whether the target pages are already committed, since another
 * process's view may have committed them. Free undoes only what the object owns: the reservation
 * of a CVirtualMemory, or the view and section of a CSharedMemory.
 */
#include "shm/Memory.h"

#include <algorithm>
#include <limits>

#include "shm/SegmentLayout.h"

// Set by the first CVirtualMemory constructor; concurrent first constructions all store the same
// value.
std::atomic<std::uint32_t> g_pageSize{0};

namespace {

// Rounds up to a multiple of page; for example, 5000 bytes with 4096-byte pages gives 8192.
std::uint64_t roundUpToPages(std::uint64_t bytes, std::uint32_t page) {
  return (bytes + page - 1) / page * page;
}

// pages <= 0 count as one; 0 when the block would not fit 32 bits.
std::uint32_t blockBytes(int pages) {
  // For example, 3 pages of 4096 bytes give 12288, and 0 or negative pages give 4096.
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(std::max(pages, 1)) * CVirtualMemory::PageSize();
  return bytes > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(bytes);
}

}  // namespace

bool CMemory::Commit(unsigned char *, std::uint32_t) {
  return true;
}

CVirtualMemory::CVirtualMemory() {
  if (g_pageSize.load(std::memory_order_relaxed) == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    g_pageSize.store(info.dwPageSize, std::memory_order_relaxed);
  }
}

CVirtualMemory::~CVirtualMemory() {
  FreeOwn();
}

std::uint32_t CVirtualMemory::CommitChunk(std::uint32_t len) const {
  const std::uint32_t page = PageSize();
  // For example, a 128 MiB block with 4 KiB pages and len 16 gives max(134217728 / 12, 4096) =
  // 11184810 bytes.
  return len > page ? len : std::max(size / kCommitParts, page);
}

bool CVirtualMemory::Commit(unsigned char *p, std::uint32_t len) {
  // There is nothing to commit when the block was committed whole or when there is no block.
  if (!commitOnDemand || committedEnd == nullptr) return true;
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  const std::uint64_t end = static_cast<std::uint64_t>(base) + size;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  if (at < base || at >= end) return false;

  const std::uint32_t page = PageSize();
  const std::uint64_t want = CommitChunk(len);
  // last is the final byte wanted, clamped to the block's end. If it lies below committedEnd, its
  // pages are already committed.
  const std::uint64_t last = std::min<std::uint64_t>(at + want - 1, end - 1);
  const auto top = reinterpret_cast<std::uintptr_t>(committedEnd);
  if (last < top) return true;

  // Another process may have committed the pages through its own view.
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(last), &info, sizeof info) != 0 &&
      (info.State & MEM_COMMIT) != 0)
    return true;

  // Commits from committedEnd up to last, enlarged to a chunk, rounded to pages and kept within
  // the block. For example, with 4 KiB pages, a 128 MiB block and a 16-byte request at an empty
  // base: last + 1 - top = 11184810, which rounds to 2731 pages, or 11186176 bytes.
  std::uint64_t n = roundUpToPages(last + 1 - top, page);
  n = roundUpToPages(CommitChunk(static_cast<std::uint32_t>(n)), page);
  n = std::min<std::uint64_t>(n, end - top);
  if (VirtualAlloc(committedEnd, n, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    // committedEnd stays where it was, so a later call retries the same pages.
    commitFailure = GetLastError();
    return false;
  }
  committedEnd += n;
  return true;
}

void CVirtualMemory::Free() {
  FreeOwn();
}

void CVirtualMemory::FreeOwn() {
  // Decommits and releases only a block this object reserved. CSharedMemory clears ownsMemory, so
  // its view is left to Unmap.
  if (ownsMemory && committedEnd != nullptr) {
    VirtualFree(data, size, MEM_DECOMMIT);
    VirtualFree(data, 0, MEM_RELEASE);
  }
  // The fields are reset in every case, so a block the object does not own is simply forgotten.
  data = nullptr;
  size = 0;
  committedEnd = nullptr;
}

void CVirtualMemory::InitCommit() {
  committedEnd = data;
  if (data == nullptr) return;
  // A commit with len 0 still commits a whole chunk from the base.
  if (commitOnDemand)
    Commit(data, 0);
  else
    committedEnd = data + size;
}

bool CVirtualMemory::Create(int pages) {
  // Any previous block is freed first, so Create may be called again.
  if (data != nullptr) Free();
  size = blockBytes(pages);
  if (size == 0) return false;
  data = static_cast<unsigned char *>(
      VirtualAlloc(nullptr, size, commitOnDemand ? MEM_RESERVE : MEM_COMMIT, PAGE_READWRITE));
  committedEnd = data;
  if (data != nullptr) InitCommit();
  return data != nullptr;
}

CSharedMemory::CSharedMemory() {
  ownsMemory = false;
}

CSharedMemory::~CSharedMemory() {
  // A section whose view never mapped is closed by the member's destructor.
  Unmap();
}

bool CSharedMemory::Create(int pages, const char *name) {
  size = blockBytes(pages);
  if (size == 0 || !CreateMapping(name)) return false;
  committedEnd = data;
  // A len of 0 commits the first chunk, or finds it already committed by an earlier holder.
  Commit(data, 0);
  return true;
}

bool CSharedMemory::CreateMapping(const char *name) {
  const DWORD protect =
      PAGE_READWRITE | (commitOnDemand ? SEC_RESERVE : 0) | (keepLeftOver ? SEC_KEEP_LEFT_OVER : 0);
  // Cleared so that a stale error is not taken for ALREADY_EXISTS or LEFT_OVER when a new section
  // is made.
  SetLastError(0);
  mapping.Set(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name));
  const DWORD error = GetLastError();
  leftOver = error == ERROR_SECTION_LEFT_OVER;
  // created is set only when the section was neither found existing nor handed back as left over.
  if (error != ERROR_ALREADY_EXISTS && !leftOver) created = true;
  if (mapping.IsValid())
    data = static_cast<unsigned char *>(MapViewOfFileEx(mapping.Get(),
                                                        FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size,
                                                        reinterpret_cast<LPVOID>(kSegmentBase)));
  return data != nullptr;
}

bool CSharedMemory::KeepWhileWordSet(std::uint32_t offset) {
  return mapping.IsValid() && SetSectionKeepWord(mapping.Get(), offset) != FALSE;
}

void CSharedMemory::Free() {
  Unmap();
}

void CSharedMemory::Unmap() {
  if (data == nullptr) return;
  // Unmaps the view before closing the section handle. It then resets the fields through
  // CVirtualMemory::Free, which releases nothing because ownsMemory is false.
  UnmapViewOfFile(data);
  mapping.Close();
  CVirtualMemory::Free();
}

std::size_t readableSegmentBytes() {
  MEMORY_BASIC_INFORMATION info{};
  // The region starting at the segment base runs over pages of one state, so its size is the
  // committed run from the base.
  if (VirtualQuery(reinterpret_cast<LPCVOID>(kSegmentBase), &info, sizeof info) == 0 ||
      (info.State & MEM_COMMIT) == 0)
    return 0;
  return info.RegionSize;
}
