/*
 * Keeps the undo record and the folder record in a named section that is reserved in full and
 * committed from the bottom up. The constructor maps the section, commits the first 64 KiB and
 * starts the cursor at the stored count. Record calls Grow when the cursor reaches the committed
 * end. RecordFolder clears device first, writes the other fields and the check, and sets device
 * last. Read recomputes the check, so a torn or foreign record comes back not sound.
 * RecordedFolderOf reads the same bytes through readObjectBytes without mapping the section.
 */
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

// The number of entries that fit in committed bytes after the 4096-byte header. With 8-byte
// entries, 64 KiB gives (65536 - 4096) / 8 = 7680.
std::uint32_t entriesIn(SIZE_T bytes) {
  return static_cast<std::uint32_t>((bytes - kHeaderBytes) / sizeof(HeapJournal::Entry));
}

}  // namespace

// One tally for every journal in the process; Tally adds each operation's words when Mark or End
// closes it.
std::atomic<std::uint64_t> HeapJournal::tallied{0};

HeapJournal::HeapJournal(const char *name) {
  // The whole 32 MiB is reserved at once, so the view never moves; pages are committed later as
  // the record grows.
  section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                               PAGE_READWRITE | SEC_RESERVE | SEC_KEEP_LEFT_OVER, 0,
                               static_cast<DWORD>(kReservedBytes), name);
  if (section == nullptr) {
    failure = GetLastError();
    return;
  }
  void *view = MapViewOfFileEx(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0, nullptr);
  // A named section keeps its name while word 4 (store) is nonzero; an unnamed one needs no
  // keeping. On any failure the view and handle are undone, so IsValid is false.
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
  // A killed holder's count stays in the section, so cursor and base start from it rather than
  // from 0.
  cursor = base = header->count.load(std::memory_order_relaxed);
}

HeapJournal::~HeapJournal() {
  if (header != nullptr) UnmapViewOfFile(header);
  if (section != nullptr) CloseHandle(section);
}

// First takes the committed size from the section. If that still cannot hold index count, it
// doubles the commit, taking at least 64 KiB and at most 32 MiB. For example, with 64 KiB
// committed and count 7680, want is 128 KiB, which holds 15872 entries. It returns false once 32
// MiB is full, because want no longer exceeds committed.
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
  // The count may be left by a killed holder, or be damaged. It is first cut to what this process
  // knows is committed and then to what the section reports. For example, a count of 9000 with
  // 7680 known but 128 KiB committed gives 9000.
  const std::uint32_t count = header->count.load(std::memory_order_relaxed);
  if (count <= committedEntries) return count;
  // Another holder may have committed more; the section knows, once.
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(header, &info, sizeof info) == 0 || (info.State & MEM_COMMIT) == 0)
    return std::min(count, committedEntries);
  return std::min(count, entriesIn(info.RegionSize));
}

// Hashes the fields in record order, and the path only up to its NUL, so stale bytes after the NUL
// do not change the check. The check field itself is left out.
std::uint64_t HeapJournal::Check(const FolderRecord &record) {
  std::uint64_t hash =
      FolderIdentity::hash(FolderIdentity::kHashBasis, &record.device, sizeof record.device);
  hash = FolderIdentity::hash(hash, &record.inode, sizeof record.inode);
  hash = FolderIdentity::hash(hash, record.folder, strnlen(record.folder, kFolderPathBytes));
  return FolderIdentity::hash(hash, &record.spelt, sizeof record.spelt);
}

FolderIdentity HeapJournal::Read(const FolderRecord &record) {
  FolderIdentity folder;
  folder.device = record.device;
  folder.inode = record.inode;
  folder.path.assign(record.folder, strnlen(record.folder, kFolderPathBytes));
  folder.spelling = record.spelt;
  folder.sound = record.check == Check(record);
  return folder;
}

FolderIdentity HeapJournal::RecordedFolder() const {
  return Read(header->folder);
}

void HeapJournal::RecordFolder(const FolderIdentity &folder) {
  FolderRecord &record = header->folder;
  // Every attach records its folder: one already recorded is left as it is,
  // and a reader from outside never meets it half written.
  const std::size_t n = std::min(folder.path.size(), std::size_t{kFolderPathBytes - 1});
  // Compares n bytes and the NUL right after them, so a recorded path longer than the new one does
  // not count as equal.
  if (record.device == folder.device && record.inode == folder.inode &&
      record.spelt == folder.spelling && record.folder[n] == '\0' &&
      std::memcmp(record.folder, folder.path.data(), n) == 0 && record.check == Check(record))
    return;
  // The device last: a reader from outside takes device 0 for none.
  record.device = 0;
  // The fence keeps the compiler from moving the following stores above the clearing of device.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.inode = folder.inode;
  std::memcpy(record.folder, folder.path.data(), n);
  // Zeroes the rest of the field, so a shorter path leaves no tail of the old one for Check or a
  // reader to see.
  std::memset(record.folder + n, 0, kFolderPathBytes - n);
  record.spelt = folder.spelling;
  // The check must cover the final device, but device stays 0 until the check is written, so the
  // hash is taken on a copy.
  FolderRecord whole = record;
  whole.device = folder.device;
  record.check = Check(whole);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A process killed before this store leaves device 0, which reads as no folder.
  record.device = folder.device;
}

FolderIdentity HeapJournal::RecordedFolderOf(const char *name) {
  FolderRecord record;
  // A failed read gives a default identity with device 0, the same as no folder recorded.
  if (!readObjectBytes(name, kFolderOffset, &record, sizeof record)) return FolderIdentity();
  return Read(record);
}
