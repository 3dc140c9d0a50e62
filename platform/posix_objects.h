// What the files that implement win.h over POSIX share: the last error, the
// holder locks of named objects, the process's objects behind handles and the
// registry of handles, views and reservations. Internal to platform/.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/win.h"

namespace tarn::posix {

extern thread_local DWORD t_lastError;

SIZE_T pageSize();
std::uintptr_t roundDown(std::uintptr_t value);
std::uintptr_t roundUp(std::uintptr_t value);

DWORD errorFromErrno(int error);

template <class T>
T fail(DWORD error, T result) {
  t_lastError = error;
  return result;
}

// --- Holder locks -------------------------------------------------------

enum LockByte : off_t {
  kHolderByte = 0,  // shared by every holder; exclusive only for the one alone
  kInitByte = 1,    // exclusive while a named mutex is being initialised
};

// An open-file-description lock on one byte of fd (F_RDLCK, F_WRLCK or
// F_UNLCK), waited for or not; interruptions are retried.
bool setLock(int fd, off_t byte, short type, bool wait);

struct Holder {
  int fd = -1;
  bool alone = false;  // holds kHolderByte exclusively: created, reset it, then share
};

// Opens the object of posixName, creating it when missing, and makes the
// caller a holder. Only objects of the calling user are opened: another
// user's object is refused even where permissions would let it through (root).
bool becomeHolder(const std::string &posixName, Holder *holder);

// The caller has reset the object it is alone with; let others in.
void shareHolder(const Holder &holder);

// Removes the name when the caller is its last holder. The caller keeps its
// descriptor and, with it, the object. False when another holder is left.
// A keep word (its offset, or -1 for none) that is not 0 keeps the name.
bool giveUpName(int fd, const std::string &posixName, std::int64_t keepWord);

// Ends the caller's hold (its descriptor, with no view left on it) and removes
// the name when no holder is left. The last two holders detaching at once
// would each see the other and both leave the name; so one that sees another
// looks again once its own lock is gone, through a descriptor of its own. Of
// two such, the later one sees nobody.
void detachNamed(int fd, const std::string &posixName, bool mayRemove, std::int64_t keepWord = -1);

// --- Handle objects ---------------------------------------------------------

enum class Kind : std::uint32_t { kClosed = 0, kMutex = 0x6d757478, kSection = 0x73656374 };

struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  Kind kind;
};

// The page a named mutex shares (posix_mutex.cpp).
struct SharedMutex;

struct MutexObject : KernelObject {
  MutexObject() : KernelObject(Kind::kMutex) {}
  pthread_mutex_t *mutex = nullptr;
  SharedMutex *shared = nullptr;  // null for an unnamed mutex
  int fd = -1;
  std::string posixName;
  pid_t pid = 0;          // process that became the holder
  bool gaveUp = false;    // the name was given up at exit
  pthread_mutex_t local;  // the lock of an unnamed mutex
};

// A section as this process has it: one holder of the named object, alive
// while its handle or one of its views is.
struct Section {
  int fd = -1;
  std::string posixName;  // empty for an unnamed section
  SIZE_T size = 0;        // bytes of a whole view
  pid_t pid = 0;
  int users = 0;  // the handle and the views
  bool gaveUp = false;
  std::int64_t keepWord = -1;  // offset of the word that keeps the name, or -1
};

struct SectionObject : KernelObject {
  explicit SectionObject(Section *s) : KernelObject(Kind::kSection), section(s) {}
  Section *section;
};

struct View {
  SIZE_T length;
  bool writable;
  Section *section;
};

struct Reservation {
  SIZE_T length;
  std::vector<bool> committed;  // per page
};

struct Registry {
  std::mutex lock;
  std::unordered_set<KernelObject *> handles;
  std::map<std::uintptr_t, View> views;  // by base address
  std::map<std::uintptr_t, Reservation> reservations;
};

// The process's one registry; every use holds its lock.
Registry &registry();
// The section behind a handle; null, with ERROR_INVALID_HANDLE, for any other
// handle. Registry lock held.
Section *sectionOf(HANDLE handle);

// Called with the registry locked, after an erase.
void shrinkWhenEmpty(Registry &r);

template <class Map>
typename Map::iterator findRange(Map &map, std::uintptr_t address) {
  auto it = map.upper_bound(address);
  if (it == map.begin()) return map.end();
  --it;
  return address < it->first + it->second.length ? it : map.end();
}

// Called by every opener of a named object: from then on the names still held
// are given up when the process ends.
void giveUpNamesAtExitOnce();

// False when the process is out of memory; the caller undoes what it made.
bool registerHandle(KernelObject *object) noexcept;

// Each kind's close path, which CloseHandle dispatches to. A section is
// released by each of its users (its handle, its views), with the registry
// locked; a mutex is closed without that lock, its handle already out of the
// registry.
void releaseSectionUser(Section *section);
void closeMutex(MutexObject *object);

// What a view's pages hold, for VirtualAlloc and VirtualQuery; called with the
// registry locked.
BOOL commitInView(std::uintptr_t base, const View &view, std::uintptr_t end);
SIZE_T queryView(std::map<std::uintptr_t, View>::const_iterator view, std::uintptr_t page,
                 MEMORY_BASIC_INFORMATION *info);

// The hold on the segment's range (address_hold.h). A view at a fixed address
// replaces the hold only where the process has nothing else mapped (free
// pages or the hold); unmapped, its pages are held again.
bool insideHeldRange(std::uintptr_t base, std::size_t bytes);
bool onlyHoldIn(std::uintptr_t base, std::size_t bytes);
// Replaces what is at [base, base + bytes): only for a view of this layer
// that is going away. False when the system refused.
bool holdAgain(std::uintptr_t base, std::size_t bytes);

// Drops the calling thread's cached id: in a fork() child it is the parent's.
void forgetThreadId();

}  // namespace tarn::posix
