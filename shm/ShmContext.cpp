#include "shm/ShmContext.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "platform/address_hold.h"
#include "platform/names.h"
#include "shm/HeapJournal.h"
#include "shm/Lock.h"
#include "shm/Memory.h"
#include "shm/ShmHeap.h"

ShmContext *g_shmContext = nullptr;

namespace {

ShmHeap *currentHeap() {
  if (g_shmContext == nullptr) throw std::runtime_error("heap not created");
  if (g_shmContext->getHeap() == nullptr) {
    const std::string &why = g_shmContext->heapFailure();
    throw std::runtime_error(why.empty() ? "heap not created" : "heap not created: " + why);
  }
  return g_shmContext->getHeap();
}

// "960 KiB", "20 MiB": whole units, rounded down.
std::string amount(unsigned long long bytes) {
  return bytes >= (1ull << 20) ? std::to_string(bytes >> 20) + " MiB"
                               : std::to_string(bytes >> 10) + " KiB";
}

// The segment's pages come from where named objects live, not from the
// process: its room there is what a commit the system refuses lacked.
std::string roomForSegment() {
  const long long available = objectSpaceFree();
  const std::string need = "the store needs up to " + amount(kSegmentSize);
  if (available < 0) return std::string(objectFolder()) + " is short of room, " + need;
  return std::string(objectFolder()) + " has " +
         amount(static_cast<unsigned long long>(available)) + " free, " + need;
}

std::string addressRangeTaken() {
  char range[64];
  std::snprintf(range, sizeof range, "0x%08lx\u20130x%08lx",
                static_cast<unsigned long>(kSegmentBase),
                static_cast<unsigned long>(kSegmentBase + kSegmentSize));
  const std::string holder = describeAddressUse(kSegmentBase, kSegmentSize);
  return std::string("the address range ") + range + " is in use in this process" +
         (holder.empty() ? std::string() : " (" + holder + ")");
}

// "Global\tarnshma_<encoded>_40000000_08000000" plus the suffix. Built whole,
// however long: the platform layer shortens names that do not fit the system
// the same way in every process.
std::string objectName(const char *path, const char *suffix) {
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "_%08x_%08x", static_cast<unsigned>(kSegmentBase),
                static_cast<unsigned>(kSegmentSize));
  return "Global\\tarnshma_" + ShmContext::encodePath(path) + numbers + suffix;
}

// Read right after the call that failed: another user's object is named
// with its owner; any other failure keeps the generic texts.
std::string refusal(const std::string &name) {
  if (GetLastError() != ERROR_ACCESS_DENIED) return std::string();
  std::string why = foreignOwnerOf(name.c_str());
  if (why.empty()) why = "shared object \"" + posixObjectPath(name.c_str()) + "\": access denied";
  return why;
}

}  // namespace

std::string ShmContext::encodePath(const char *path) {
  static const char kHex[] = "0123456789abcdef";
  std::string encoded;
  if (path == nullptr) return encoded;
  for (const char *c = path; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    // ASCII only, whatever the locale.
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9')) {
      encoded += static_cast<char>(byte);
    } else {
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

bool ShmContext::segmentHoldsStore(const std::string &segmentName) {
  std::uint32_t root = 0;
  return readObjectWord(segmentName.c_str(), offsetof(ShmHeapHeader, rootObject), &root) &&
         root != 0;
}

std::string ShmContext::mutexName(const char *path) {
  return objectName(path, ".lck");
}

std::string ShmContext::segmentName(const char *path) {
  return objectName(path, ".mem");
}

std::string ShmContext::journalName(const char *path) {
  return objectName(path, ".jnl");
}

ShmContext::ShmContext(const char *path, LeftOverCheck check, const FolderIdentity &folder)
    : path(path != nullptr ? path : "") {
  const std::string lockName = mutexName(path);
  const std::string memoryName = segmentName(path);
  const auto takeLock = [&] {
    lock = new CProcessLock(lockName.c_str());
    if (lock->IsValid()) {
      lock->Lock();
      return true;
    }
    // No mutex, no segment: ShmLock reports "lck not created" and the heap
    // users "heap not created".
    failed = refusal(lockName);
    delete lock;
    lock = nullptr;
    return false;
  };
  if (!takeLock()) return;
  // A store closed as damaged lets go of its names, this mutex's last, while
  // it holds it: whoever gets the mutex after that must not pair it with the
  // new segment the path now names, beside openers that make a new mutex.
  for (int tries = 0; !lock->NameLeadsHere(); ++tries) {
    lock->Unlock();
    delete lock;
    lock = nullptr;
    // Let go of again and again meanwhile: no mutex, as when none can be had.
    if (tries == 8 || !takeLock()) return;
  }
  try {
    memory = new CSharedMemory;
    memory->SetKeepLeftOver(true);
    const std::uint32_t page = CVirtualMemory::PageSize();
    const int pages = static_cast<int>((kSegmentSize + page - 1) / page);
    // The heap header lives in the first chunk, which Create commits without
    // telling whether it could (a full /dev/shm); touching it uncommitted
    // would raise SIGBUS.
    const bool mapped = memory->Create(pages, memoryName.c_str());
    const DWORD mapError = mapped ? ERROR_SUCCESS : GetLastError();
    if (mapped &&
        memory->Commit(memory->GetData(), sizeof(ShmHeapHeader) + sizeof(ShmBlockHeader)) &&
        openJournal(journalName(path))) {
      heap = new ShmHeap(memory, lock, memory->IsCreated());
      heap->setJournal(journal);
      // A record beside a new segment is older than the segment.
      if (memory->IsCreated()) forgetStore();
      if (memory->IsLeftOver()) {
        takeOver(check, folder);
      } else if (lock->TakeAbandoned()) {
        recoverAbandoned();
      }
      // While the segment holds a store, its name outlives a last holder that
      // goes away without closing it.
      memory->KeepWhileWordSet(offsetof(ShmHeapHeader, rootObject));
    } else {
      failed = refusal(journal != nullptr ? journalName(path) : memoryName);
      if (!mapped && memory->HasMapping() && mapError == ERROR_INVALID_ADDRESS)
        heapMissing = addressRangeTaken();
      else if ((mapped && journal == nullptr && memory->CommitFailure() == ERROR_DISK_FULL) ||
               (journal != nullptr && journal->Failure() == ERROR_DISK_FULL))
        heapMissing = roomForSegment();
      // A section made here whose view (or first chunk) failed would sit
      // unformatted for others to open; give it up at once.
      delete journal;
      journal = nullptr;
      delete memory;
      memory = nullptr;
    }
  } catch (...) {
    delete heap;
    heap = nullptr;
    delete journal;
    journal = nullptr;
    delete memory;
    memory = nullptr;
    lock->Unlock();
    delete lock;
    lock = nullptr;
    throw;
  }
  lock->Unlock();
}

bool ShmContext::openJournal(const std::string &name) {
  journal = new HeapJournal(name.c_str());
  if (journal->IsValid()) return true;
  SetLastError(journal->Failure());
  return false;
}

void ShmContext::takeOver(const LeftOverCheck &check, const FolderIdentity &folder) {
  if (heap->rootObject() == nullptr) {
    // Nothing was open in it: a segment as good as new, unless the side
    // section says a store was, whose root word is then lost.
    const bool lost = journal->StoreOpen();
    heap->format();
    forgetStore();
    if (lost) leftOver = "dropped (its root object is gone)";
    return;
  }
  // A holder killed inside a heap operation: its heap as before it.
  if (heap->recover() == ShmHeap::Recovery::kDamaged) recordDamage = heap->recordDamage();
  std::string why = heap->checkInvariants();
  if (why.empty()) {
    if (!check) {
      why = "nobody to judge its contents";
    } else {
      try {
        why = check(heap->rootObject(), *heap);
      } catch (const std::exception &e) {
        why = e.what();
      }
    }
  }
  if (why.empty()) {
    if (folder.device != 0) journal->RecordFolder(folder);
    leftOver = "taken over";
    return;
  }
  heap->format();
  forgetStore();
  leftOver = "dropped (" + why + ")";
}

void ShmContext::forgetStore() {
  journal->Clear();
  journal->SetStoreOpen(false);
  journal->RecordFolder({});
}

FolderIdentity ShmContext::storeFolder() const {
  return journal != nullptr ? journal->RecordedFolder() : FolderIdentity();
}

void ShmContext::recordStoreFolder(const FolderIdentity &folder) {
  if (journal != nullptr) journal->RecordFolder(folder);
}

void ShmContext::recoverAbandoned() {
  if (heap != nullptr && heap->recover() == ShmHeap::Recovery::kDamaged)
    recordDamage = heap->recordDamage();
}

std::string ShmContext::takeRecordDamage() {
  std::string why;
  why.swap(recordDamage);
  return why;
}

void ShmContext::forgetNames() {
  // The mutex last: while its name stands, a new opener of the path that
  // still finds this segment waits on this mutex, never on a new one.
  if (memory != nullptr) memory->ForgetName();
  if (journal != nullptr) journal->ForgetName();
  if (lock != nullptr) lock->ForgetName();
}

bool ShmContext::segmentNameHeld() const {
  return memory != nullptr && memory->NameLeadsHere();
}

bool ShmContext::heldAlone() const {
  return memory != nullptr && memory->HeldAlone();
}

ShmContext::~ShmContext() {
  delete heap;
  delete lock;
  delete journal;
  delete memory;
}

void *ShmContext::rootObject() {
  return currentHeap()->rootObject();
}

void ShmContext::setRootObject(void *object) {
  ShmHeap *heap = currentHeap();
  // The side section lives as long as the store: a closed one forgets its
  // folder. It says a store is open only while the root word is set, so a
  // cleared root word beside a store said open was lost, never closed.
  HeapJournal *journal = g_shmContext->journal;
  if (object == nullptr) {
    journal->SetStoreOpen(false);
    journal->RecordFolder({});
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  heap->setRootObject(object);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (object != nullptr) journal->SetStoreOpen(true);
}

void *ShmContext::allocate(int n) {
  ShmHeap *const heap = currentHeap();
  g_shmContext->memory->ForgetCommitFailure();
  return heap->allocate(n);
}

std::string ShmContext::growthFailure() {
  if (g_shmContext == nullptr || g_shmContext->memory == nullptr ||
      g_shmContext->memory->CommitFailure() == ERROR_SUCCESS)
    return std::string();
  return roomForSegment();
}

void ShmContext::deallocate(void *p) {
  currentHeap()->deallocate(p);
}

const char *ShmContext::currentPath() {
  return g_shmContext != nullptr ? g_shmContext->path.c_str() : nullptr;
}

ShmLock::ShmLock() {
  if (g_shmContext == nullptr || g_shmContext->getLock() == nullptr)
    throw std::runtime_error("lck not created");
  CProcessLock *lock = g_shmContext->getLock();
  lock->Lock();
  // Before anything else uses the heap: a holder that died inside an
  // operation on it left it half changed.
  if (lock->TakeAbandoned()) g_shmContext->recoverAbandoned();
}

ShmLock::~ShmLock() {
  // Runs while exceptions unwind: a lock that is gone is left alone.
  if (g_shmContext != nullptr && g_shmContext->getLock() != nullptr)
    g_shmContext->getLock()->Unlock();
}
