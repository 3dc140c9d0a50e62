#include "shm/HeapJournal.h"

#include <algorithm>
#include <cstring>

#include "platform/names.h"

namespace {

// Reserved, and committed as the record grows: an operation records a few
// dozen words, but one splay over a degenerate tree records a word per node.
constexpr SIZE_T kReservedBytes = SIZE_T{32} << 20;
constexpr SIZE_T kFirstCommit = SIZE_T{64} << 10;
constexpr SIZE_T kHeaderBytes = 4096;

std::uint32_t entriesIn(SIZE_T bytes) {
  return static_cast<std::uint32_t>((bytes - kHeaderBytes) / sizeof(HeapJournal::Entry));
}

}  // namespace

HeapJournal::HeapJournal(const char *name) {
  section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                               PAGE_READWRITE | SEC_RESERVE | SEC_KEEP_LEFT_OVER, 0,
                               static_cast<DWORD>(kReservedBytes), name);
  if (section == nullptr) {
    failure = GetLastError();
    return;
  }
  void *view = MapViewOfFileEx(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0, nullptr);
  if (view == nullptr || VirtualAlloc(view, kFirstCommit, MEM_COMMIT, PAGE_READWRITE) == nullptr ||
      (name != nullptr && *name != '\0' && !SetSectionKeepWord(section, 4))) {
    failure = GetLastError();
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(section);
    section = nullptr;
    return;
  }
  header = static_cast<Header *>(view);
  committedEntries = entriesIn(kFirstCommit);
}

HeapJournal::~HeapJournal() {
  if (header != nullptr) UnmapViewOfFile(header);
  if (section != nullptr) CloseHandle(section);
}

bool HeapJournal::Grow(std::uint32_t count) {
  // Another holder may have committed more already; the section knows.
  MEMORY_BASIC_INFORMATION info{};
  SIZE_T committed = 0;
  if (VirtualQuery(header, &info, sizeof info) != 0 && (info.State & MEM_COMMIT) != 0)
    committed = info.RegionSize;
  if (entriesIn(committed) <= count) {
    const SIZE_T want = std::min(kReservedBytes, std::max(2 * committed, kFirstCommit));
    if (want <= committed || VirtualAlloc(header, want, MEM_COMMIT, PAGE_READWRITE) == nullptr)
      return false;
    committed = want;
  }
  committedEntries = entriesIn(committed);
  return count < committedEntries;
}

std::uint32_t HeapJournal::PendingCount() const {
  const std::uint32_t count = header->count.load(std::memory_order_relaxed);
  if (count <= committedEntries) return count;
  // Another holder may have committed more; the section knows, once.
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(header, &info, sizeof info) == 0 || (info.State & MEM_COMMIT) == 0)
    return std::min(count, committedEntries);
  return std::min(count, entriesIn(info.RegionSize));
}

HeapJournal::Folder HeapJournal::RecordedFolder() const {
  Folder folder;
  folder.device = header->device;
  folder.inode = header->inode;
  folder.path.assign(header->folder, strnlen(header->folder, kFolderPathBytes));
  return folder;
}

void HeapJournal::RecordFolder(const Folder &folder) {
  // The device last: a reader from outside takes device 0 for none.
  header->device = 0;
  header->inode = folder.inode;
  const std::size_t n = std::min(folder.path.size(), std::size_t{kFolderPathBytes - 1});
  std::memcpy(header->folder, folder.path.data(), n);
  header->folder[n] = '\0';
  header->device = folder.device;
}

HeapJournal::Folder HeapJournal::RecordedFolderOf(const char *name) {
  struct {
    std::uint64_t device;
    std::uint64_t inode;
    char path[kFolderPathBytes];
  } recorded;
  Folder folder;
  if (!readObjectBytes(name, kFolderOffset, &recorded, sizeof recorded)) return folder;
  folder.device = recorded.device;
  folder.inode = recorded.inode;
  folder.path.assign(recorded.path, strnlen(recorded.path, kFolderPathBytes));
  return folder;
}
