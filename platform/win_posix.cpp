// The calls of win.h on Linux.
//
// Named objects. A named mutex and a named section are each one POSIX
// shared-memory object (see names.h). Every process that has one open is a
// holder: it keeps a shared lock on byte 0 of the object (kHolderByte). These
// are open-file-description locks (F_OFD_SETLK), chosen over flock and classic
// record locks because:
//   - the kernel drops them when the holder dies, however it dies, so a dead
//     process never keeps an object alive;
//   - they belong to the open description, not the process, so two opens of
//     one name in one process are two holders, as two handles are on Windows;
//   - switching between shared and exclusive is atomic, and a refused upgrade
//     keeps the shared lock (flock drops it first, leaving a window in which
//     another process finds no holder).
// Opening: a holder-to-be that gets the exclusive lock without waiting is
// alone, so the object is new or left over from processes that have all gone:
// it counts as created and its contents are reset, then the lock becomes
// shared. Otherwise it waits for a shared lock and the object existed.
// Closing: the last holder (its upgrade to exclusive succeeds) removes the
// name (see detachNamed for two last holders closing at once). That can race
// with an opener that opened the name just before: such an opener, once it
// holds its lock, checks that the name still leads to the object it opened
// and starts over when it does not. Nobody else can remove a name while one
// holder keeps its lock, so the check stays true afterwards.
//
// At process exit the names of the objects still open here are given up the
// same way, but only after every atexit function and static destructor has
// run (an ELF destructor, see giveUpNamesAtProcessEnd): such code may still
// work on the store, and while it does the names must lead to its objects, or
// a process opening the store meanwhile would make new ones beside them. The
// objects stay open and mapped. A name thus vanishes with its last live
// holder, unless the last holders exit together or are killed; the next
// opener then finds the object without holders and resets it.
//
// A process made by fork() inherits the objects and their descriptions, so the
// locks are shared with the parent: the child may use inherited handles, but
// closing them never removes a name, and they do not make it a holder.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/names.h"
#include "platform/win.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
// Cached gettid(); reset in a forked child. Read at every lock and unlock, also
// inside the dlopen'ed libtarnMt4, where the default TLS model would call
// __tls_get_addr each time; initial-exec is one load off the thread pointer.
// glibc keeps room in static TLS for such variables of dlopen'ed libraries
// (hundreds of bytes; these are 4) and fails the dlopen if it ever ran out.
[[gnu::tls_model("initial-exec")]] thread_local DWORD t_threadId = 0;

std::atomic<void (*)()> g_mutexInitFault{nullptr};
std::atomic<void (*)()> g_holderOpenFault{nullptr};
std::atomic<void (*)()> g_aloneHolderFault{nullptr};

SIZE_T pageSize() {
  static const SIZE_T size = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
  return size;
}
std::uintptr_t roundDown(std::uintptr_t value) {
  return value & ~(pageSize() - 1);
}
std::uintptr_t roundUp(std::uintptr_t value) {
  return roundDown(value + pageSize() - 1);
}

DWORD errorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case EDEADLK:
      return ERROR_POSSIBLE_DEADLOCK;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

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

bool setLock(int fd, LockByte byte, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether posixName still leads to the object open on fd.
bool nameLeadsTo(int fd, const std::string &posixName) {
  int named = shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (named < 0) return false;
  struct stat openStat, namedStat;
  bool same = fstat(fd, &openStat) == 0 && fstat(named, &namedStat) == 0 &&
              openStat.st_dev == namedStat.st_dev && openStat.st_ino == namedStat.st_ino;
  close(named);
  return same;
}

DWORD openError(int error) {
  return error == EINVAL ? ERROR_INVALID_NAME : errorFromErrno(error);
}

struct Holder {
  int fd = -1;
  bool alone = false;  // holds kHolderByte exclusively: created, reset it, then share
};

// Opens the object of posixName, creating it when missing, and makes the
// caller a holder. Only objects of the calling user are opened: another
// user's object is refused even where permissions would let it through (root).
bool becomeHolder(const std::string &posixName, Holder *holder) {
  for (;;) {
    int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (fchmod(fd, 0600) != 0) {  // the umask may have taken bits away
        int error = errno;
        shm_unlink(posixName.c_str());
        close(fd);
        return fail(errorFromErrno(error), false);
      }
    } else if (errno == EEXIST) {
      fd = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // its last holder removed it meanwhile
        return fail(openError(errno), false);
      }
    } else {
      return fail(openError(errno), false);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
      close(fd);
      return fail(ERROR_ACCESS_DENIED, false);
    }
    if (auto fault = g_holderOpenFault.load()) fault();
    bool alone = setLock(fd, kHolderByte, F_WRLCK, false);
    if (!alone &&
        ((errno != EAGAIN && errno != EACCES) || !setLock(fd, kHolderByte, F_RDLCK, true))) {
      int error = errno;
      close(fd);
      return fail(errorFromErrno(error), false);
    }
    if (!nameLeadsTo(fd, posixName)) {
      close(fd);
      continue;
    }
    if (auto fault = g_aloneHolderFault.load(); fault && alone) fault();
    holder->fd = fd;
    holder->alone = alone;
    return true;
  }
}

// The caller has reset the object it is alone with; let others in.
void shareHolder(const Holder &holder) {
  if (holder.alone) setLock(holder.fd, kHolderByte, F_RDLCK, false);  // a downgrade cannot fail
}

// Removes the name when the caller is its last holder. The caller keeps its
// descriptor and, with it, the object. False when another holder is left.
// A keep word (its offset, or -1 for none) that is not 0 keeps the name.
bool giveUpName(int fd, const std::string &posixName, std::int64_t keepWord) {
  if (!setLock(fd, kHolderByte, F_WRLCK, false)) return false;
  if (keepWord >= 0) {
    std::uint32_t word = 0;
    if (pread(fd, &word, sizeof word, static_cast<off_t>(keepWord)) ==
            static_cast<ssize_t>(sizeof word) &&
        word != 0)
      return true;
  }
  if (nameLeadsTo(fd, posixName)) shm_unlink(posixName.c_str());
  return true;
}

// Ends the caller's hold (its descriptor, with no view left on it) and removes
// the name when no holder is left. The last two holders detaching at once
// would each see the other and both leave the name; so one that sees another
// looks again once its own lock is gone, through a descriptor of its own. Of
// two such, the later one sees nobody.
void detachNamed(int fd, const std::string &posixName, bool mayRemove,
                 std::int64_t keepWord = -1) {
  if (!mayRemove || giveUpName(fd, posixName, keepWord)) {
    close(fd);
    return;
  }
  close(fd);
  int again = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (again < 0) return;
  giveUpName(again, posixName, keepWord);
  close(again);
}

// --- Handle objects ---------------------------------------------------------

enum class Kind : std::uint32_t { kClosed = 0, kMutex = 0x6d757478, kSection = 0x73656374 };

struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  Kind kind;
};

// The shared object of a named mutex, one page:
//   ready  u32              kReadyMark once `mutex` is initialised; the page
//                           starts zeroed, so anything else means not yet
//   mutex  pthread_mutex_t  process-shared, robust, error-checking
// Whoever finds it not ready initialises it while holding kInitByte, the
// creator included; a creator that dies there releases kInitByte with its
// life, and the next one in initialises it again from scratch.
struct SharedMutex {
  std::atomic<std::uint32_t> ready;
  pthread_mutex_t mutex;
};
constexpr std::uint32_t kReadyMark = 0x6e726174;  // "tarn"
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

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

// Never destroyed: static destructors of other modules may still close
// handles after this file's statics are gone. It lives in static storage, not
// on the heap, and gives its containers' memory back whenever they empty
// (see shrinkWhenEmpty), so unloading the library leaks nothing.
Registry &registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry *const instance = new (storage) Registry;
  return *instance;
}

// Called with the registry locked, after an erase.
void shrinkWhenEmpty(Registry &r) {
  if (r.handles.empty()) std::unordered_set<KernelObject *>().swap(r.handles);
}

template <class Map>
typename Map::iterator findRange(Map &map, std::uintptr_t address) {
  auto it = map.upper_bound(address);
  if (it == map.begin()) return map.end();
  --it;
  return address < it->first + it->second.length ? it : map.end();
}

// Called with the registry locked.
void releaseSectionUser(Section *section) {
  if (--section->users > 0) return;
  if (section->posixName.empty())
    close(section->fd);
  else
    detachNamed(section->fd, section->posixName, section->pid == getpid() && !section->gaveUp,
                section->keepWord);
  delete section;
}

void giveUpNamesAtExit() {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const pid_t self = getpid();
  auto giveUp = [self](int fd, const std::string &name, pid_t pid, bool *gaveUp,
                       std::int64_t keepWord) {
    if (name.empty() || pid != self || *gaveUp) return;
    *gaveUp = giveUpName(fd, name, keepWord);  // else a later close may still be the last
  };
  for (KernelObject *object : r.handles) {
    if (object->kind == Kind::kMutex) {
      auto *m = static_cast<MutexObject *>(object);
      giveUp(m->fd, m->posixName, m->pid, &m->gaveUp, -1);
    } else {
      Section *s = static_cast<SectionObject *>(object)->section;
      giveUp(s->fd, s->posixName, s->pid, &s->gaveUp, s->keepWord);
    }
  }
  for (auto &view : r.views) {
    Section *s = view.second.section;
    giveUp(s->fd, s->posixName, s->pid, &s->gaveUp, s->keepWord);
  }
}

std::atomic<bool> g_namedObjectsOpened{false};

void giveUpNamesAtExitOnce() {
  g_namedObjectsOpened.store(true, std::memory_order_relaxed);
}

// Runs after the atexit functions and static destructors of the process (or,
// when a library holding this code is unloaded, after the library's own).
__attribute__((destructor)) void giveUpNamesAtProcessEnd() {
  if (g_namedObjectsOpened.load(std::memory_order_relaxed)) giveUpNamesAtExit();
}

// False when the process is out of memory; the caller undoes what it made.
bool registerHandle(KernelObject *object) noexcept {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  try {
    r.handles.insert(object);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// A fork() child starts with one thread: the registry must not be locked by
// one that is gone, and the thread id cache belongs to the parent.
[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork([] { registry().lock.lock(); }, [] { registry().lock.unlock(); },
                   [] {
                     t_threadId = 0;
                     registry().lock.unlock();
                   });

// --- Mutexes ----------------------------------------------------------------

bool initMutex(pthread_mutex_t *mutex, bool shared) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_setpshared(
                &attributes, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
            pthread_mutex_init(mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

bool makeReady(int fd, SharedMutex *shared) {
  if (shared->ready.load(std::memory_order_acquire) == kReadyMark) return true;
  if (!setLock(fd, kInitByte, F_WRLCK, true)) return fail(errorFromErrno(errno), false);
  bool ok = true;
  if (shared->ready.load(std::memory_order_relaxed) != kReadyMark) {
    if (auto fault = g_mutexInitFault.load()) fault();
    ok = initMutex(&shared->mutex, true);
    if (ok) shared->ready.store(kReadyMark, std::memory_order_release);
  }
  setLock(fd, kInitByte, F_UNLCK, false);
  return ok ? true : fail(ERROR_NOT_ENOUGH_MEMORY, false);
}

// Opens the named mutex into object; false with the last error set.
bool openNamedMutex(const char *name, MutexObject *object, bool *created) {
  object->posixName = posixObjectName(name);
  Holder holder;
  if (!becomeHolder(object->posixName, &holder)) return false;
  object->fd = holder.fd;
  object->pid = getpid();
  const SIZE_T size = pageSize();
  // Alone: new, or left by holders that have all gone (perhaps dead while
  // owning it). Start from a zeroed page, as a new mutex.
  // Not alone: a creator killed before it sized the object leaves it shorter
  // than the page that is about to be touched; growing it cannot disturb
  // anyone, since only a holder that is alone ever shrinks it.
  struct stat st;
  if (holder.alone ? ftruncate(holder.fd, 0) != 0 || ftruncate(holder.fd, size) != 0
                   : fstat(holder.fd, &st) != 0 || (st.st_size < static_cast<off_t>(size) &&
                                                    ftruncate(holder.fd, size) != 0)) {
    int error = errno;
    detachNamed(holder.fd, object->posixName, true);
    return fail(errorFromErrno(error), false);
  }
  shareHolder(holder);
  void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, holder.fd, 0);
  if (page == MAP_FAILED) {
    int error = errno;
    detachNamed(holder.fd, object->posixName, true);
    return fail(errorFromErrno(error), false);
  }
  object->shared = static_cast<SharedMutex *>(page);
  if (!makeReady(holder.fd, object->shared)) {
    DWORD error = t_lastError;
    munmap(page, size);
    detachNamed(holder.fd, object->posixName, true);
    return fail(error, false);
  }
  object->mutex = &object->shared->mutex;
  *created = holder.alone;
  return true;
}

// A robust mutex's lock word holds its owner's kernel thread id (the low 30
// bits; the kernel's futex protocol for robust locks, which glibc follows).
bool ownedByCaller(pthread_mutex_t *mutex) {
  constexpr unsigned kTidMask = 0x3fffffff;
  const unsigned word = __atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED);
  return (word & kTidMask) == GetCurrentThreadId();
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes a timedlock that returns EOWNERDEAD for a failed one,
// and then reports the owner's unlock; it understands trylock. So, in that
// build only, a timed wait polls.
int timedLock(pthread_mutex_t *mutex, DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY) return result;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
#else
// timedlock rather than clocklock, which older sanitizers do not know. The
// wall clock jumping shortens or stretches this wait, nothing worse.
int timedLock(pthread_mutex_t *mutex, DWORD milliseconds) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return pthread_mutex_timedlock(mutex, &deadline);
}
#endif

MutexObject *asMutex(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  auto *object = static_cast<KernelObject *>(handle);
  return object->kind == Kind::kMutex ? static_cast<MutexObject *>(object) : nullptr;
}

void closeMutex(MutexObject *object) {
  if (object->shared) {
    munmap(object->shared, pageSize());
    detachNamed(object->fd, object->posixName, object->pid == getpid() && !object->gaveUp);
  } else {
    pthread_mutex_destroy(&object->local);
  }
  object->kind = Kind::kClosed;
  delete object;
}

// --- Commit state -----------------------------------------------------------

// A view's commit state is the section object's size: every page below it is
// allocated (commits always grow from offset 0 with posix_fallocate, which
// either allocates the whole range or nothing), every page above it is not and
// raises SIGBUS when touched. All processes see the same size.
BOOL commitInView(std::uintptr_t base, const View &view, std::uintptr_t end) {
  if (end > base + view.length) return fail(ERROR_INVALID_ADDRESS, FALSE);
  const off_t top = static_cast<off_t>(end - base);
  struct stat st;
  if (fstat(view.section->fd, &st) != 0) return fail(errorFromErrno(errno), FALSE);
  if (st.st_size >= top) return TRUE;
  int error;
  do {
    error = posix_fallocate(view.section->fd, 0, top);
  } while (error == EINTR);
  return error == 0 ? TRUE : fail(errorFromErrno(error), FALSE);
}

BOOL commitInReservation(std::uintptr_t base, Reservation &reservation, std::uintptr_t first,
                         std::uintptr_t end) {
  if (end > base + reservation.length) return fail(ERROR_INVALID_ADDRESS, FALSE);
  if (mprotect(reinterpret_cast<void *>(first), end - first, PROT_READ | PROT_WRITE) != 0)
    return fail(errorFromErrno(errno), FALSE);
  for (std::uintptr_t page = first; page < end; page += pageSize())
    reservation.committed[(page - base) / pageSize()] = true;
  return TRUE;
}

LPVOID reserve(std::uintptr_t address, SIZE_T size, bool commit) {
  const SIZE_T length = roundUp(size);
  void *wanted = reinterpret_cast<void *>(roundDown(address));
  // Not MAP_NORESERVE: a reservation is inaccessible, so it is charged to
  // nothing anyway, and leaving the flag off makes mprotect charge the pages
  // it commits, so that a commit the system cannot back fails there.
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (wanted ? MAP_FIXED_NOREPLACE : 0);
  void *p = mmap(wanted, length, commit ? PROT_READ | PROT_WRITE : PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED)
    return fail(errno == EEXIST ? ERROR_INVALID_ADDRESS : errorFromErrno(errno), nullptr);
  if (wanted && p != wanted) {  // kernels before 4.17 take the address as a hint
    munmap(p, length);
    return fail(ERROR_INVALID_ADDRESS, nullptr);
  }
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  Reservation &reservation = r.reservations[reinterpret_cast<std::uintptr_t>(p)];
  reservation.length = length;
  reservation.committed.assign(length / pageSize(), commit);
  return p;
}

struct CriticalSectionLock {
  pthread_mutex_t mutex;
  std::atomic<DWORD> spinCount;
};
static_assert(sizeof(CriticalSectionLock) <= sizeof(CRITICAL_SECTION), "fits the opaque bytes");
static_assert(alignof(CriticalSectionLock) <= alignof(CRITICAL_SECTION), "aligned as the bytes");

CriticalSectionLock *lockOf(CRITICAL_SECTION *section) {
  return reinterpret_cast<CriticalSectionLock *>(section->opaque);
}

}  // namespace

void setMutexInitFaultForTesting(void (*fault)()) {
  g_mutexInitFault.store(fault);
}
void setHolderOpenFaultForTesting(void (*fault)()) {
  g_holderOpenFault.store(fault);
}
void setAloneHolderFaultForTesting(void (*fault)()) {
  g_aloneHolderFault.store(fault);
}

DWORD GetLastError() {
  return t_lastError;
}
void SetLastError(DWORD error) {
  t_lastError = error;
}

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(gettid());
  return t_threadId;
}

void GetSystemInfo(SYSTEM_INFO *info) {
  info->dwPageSize = static_cast<DWORD>(pageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(pageSize());
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>((std::uintptr_t{1} << 47) - pageSize() - 1);
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  info->dwAllocationGranularity = static_cast<DWORD>(pageSize());
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR name) {
  if (bInitialOwner) return fail(ERROR_INVALID_PARAMETER, nullptr);
  std::unique_ptr<MutexObject> object(new (std::nothrow) MutexObject);
  if (!object) return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  bool created = true;
  if (name == nullptr || *name == '\0') {
    if (!initMutex(&object->local, false)) return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    object->mutex = &object->local;
  } else {
    if (!openNamedMutex(name, object.get(), &created)) return nullptr;
    giveUpNamesAtExitOnce();
  }
  if (!registerHandle(object.get())) {
    closeMutex(object.release());
    return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  t_lastError = created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  return object.release();
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  MutexObject *object = asMutex(handle);
  if (!object) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  int result;
  if (milliseconds == INFINITE) {
    result = pthread_mutex_lock(object->mutex);
  } else if (milliseconds == 0) {
    result = pthread_mutex_trylock(object->mutex);
    if (result == EBUSY) result = ETIMEDOUT;
  } else {
    result = timedLock(object->mutex, milliseconds);
  }
  switch (result) {
    case 0:
      return WAIT_OBJECT_0;
    case EOWNERDEAD:  // its owner ended without releasing it: ours now
      pthread_mutex_consistent(object->mutex);
      return WAIT_ABANDONED;
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:  // EDEADLK: the caller owns it already
      return fail(errorFromErrno(result), WAIT_FAILED);
  }
}

BOOL ReleaseMutex(HANDLE mutex) {
  MutexObject *object = asMutex(mutex);
  if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
  // The unlock would refuse a thread that does not own it too, but asking it
  // is already an error to ThreadSanitizer.
  if (!ownedByCaller(object->mutex)) return fail(ERROR_NOT_OWNER, FALSE);
  int result = pthread_mutex_unlock(object->mutex);
  if (result == 0) return TRUE;
  return fail(result == EPERM ? ERROR_NOT_OWNER : errorFromErrno(result), FALSE);
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
  if (file != INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE, nullptr);
  if ((protect & ~(SEC_RESERVE | SEC_KEEP_LEFT_OVER)) != PAGE_READWRITE || maximumSizeHigh != 0 ||
      maximumSizeLow == 0)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  const bool reserveOnly = (protect & SEC_RESERVE) != 0;
  const bool keepLeftOver = (protect & SEC_KEEP_LEFT_OVER) != 0;
  std::unique_ptr<Section> section(new (std::nothrow) Section);
  if (!section) return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  section->size = roundUp(maximumSizeLow);
  section->pid = getpid();
  Holder holder;
  if (name == nullptr || *name == '\0') {
    holder.fd = memfd_create("tarn-section", MFD_CLOEXEC);
    if (holder.fd < 0) return fail(errorFromErrno(errno), nullptr);
    holder.alone = true;
  } else {
    section->posixName = posixObjectName(name);
    if (!becomeHolder(section->posixName, &holder)) return nullptr;
  }
  section->fd = holder.fd;
  // Alone with pages that holders who all went away left: kept when asked.
  bool leftOver = false;
  if (holder.alone && keepLeftOver && !section->posixName.empty()) {
    struct stat st;
    leftOver = fstat(holder.fd, &st) == 0 && st.st_size > 0;
  }
  if (leftOver) {
    shareHolder(holder);
  } else if (holder.alone) {
    // Drop whatever holders that have all gone left: nothing is committed in
    // a new section.
    int error = ftruncate(holder.fd, 0) == 0 ? 0 : errno;
    if (error == 0 && !reserveOnly) {
      do {
        error = posix_fallocate(holder.fd, 0, static_cast<off_t>(section->size));
      } while (error == EINTR);
    }
    if (error != 0) {
      detachNamed(holder.fd, section->posixName, !section->posixName.empty());
      return fail(errorFromErrno(error), nullptr);
    }
    if (!section->posixName.empty()) shareHolder(holder);
  }
  if (!section->posixName.empty()) giveUpNamesAtExitOnce();
  auto *object = new (std::nothrow) SectionObject(section.get());
  if (!object) {
    detachNamed(holder.fd, section->posixName, !section->posixName.empty());
    return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  section->users = 1;
  Section *made = section.release();
  if (!registerHandle(object)) {
    std::lock_guard<std::mutex> guard(registry().lock);
    releaseSectionUser(made);
    object->kind = Kind::kClosed;
    delete object;
    return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  t_lastError = leftOver ? ERROR_SECTION_LEFT_OVER
                         : holder.alone ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  return object;
}

BOOL SetSectionKeepWord(HANDLE handle, DWORD offset) {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto found = r.handles.find(static_cast<KernelObject *>(handle));
  if (found == r.handles.end() || (*found)->kind != Kind::kSection)
    return fail(ERROR_INVALID_HANDLE, FALSE);
  Section *section = static_cast<SectionObject *>(*found)->section;
  if (section->posixName.empty() || offset % 4 != 0 || SIZE_T{offset} + 4 > section->size)
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  section->keepWord = offset;
  return TRUE;
}

LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                       SIZE_T bytes, LPVOID baseAddress) {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto found = r.handles.find(static_cast<KernelObject *>(mapping));
  if (found == r.handles.end() || (*found)->kind != Kind::kSection)
    return fail(ERROR_INVALID_HANDLE, nullptr);
  Section *section = static_cast<SectionObject *>(*found)->section;
  if (offsetHigh != 0 || offsetLow != 0 || bytes > section->size)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  const bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (!writable && (desiredAccess & FILE_MAP_READ) == 0)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  const auto wanted = reinterpret_cast<std::uintptr_t>(baseAddress);
  if (wanted != roundDown(wanted)) return fail(ERROR_INVALID_ADDRESS, nullptr);
  const SIZE_T length = roundUp(bytes ? bytes : section->size);
  // MAP_FIXED_NOREPLACE, never MAP_FIXED: the latter silently replaces
  // whatever the process has mapped there.
  int flags = MAP_SHARED | (baseAddress ? MAP_FIXED_NOREPLACE : 0);
  void *p = mmap(baseAddress, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, flags,
                 section->fd, 0);
  if (p == MAP_FAILED)
    return fail(errno == EEXIST ? ERROR_INVALID_ADDRESS : errorFromErrno(errno), nullptr);
  if (baseAddress && p != baseAddress) {  // kernels before 4.17 take the address as a hint
    munmap(p, length);
    return fail(ERROR_INVALID_ADDRESS, nullptr);
  }
  try {
    r.views[reinterpret_cast<std::uintptr_t>(p)] = View{length, writable, section};
  } catch (const std::bad_alloc &) {
    munmap(p, length);
    return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  ++section->users;
  return p;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto view = r.views.find(reinterpret_cast<std::uintptr_t>(baseAddress));
  if (view == r.views.end()) return fail(ERROR_INVALID_ADDRESS, FALSE);
  munmap(const_cast<LPVOID>(baseAddress), view->second.length);
  Section *section = view->second.section;
  r.views.erase(view);
  releaseSectionUser(section);
  return TRUE;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  if (size == 0 || (allocationType & ~(MEM_COMMIT | MEM_RESERVE)) != 0 ||
      (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0 || start + size < start)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  if ((allocationType & MEM_COMMIT) && protect != PAGE_READWRITE)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  if ((allocationType & MEM_RESERVE) || address == nullptr)
    return reserve(start, size, (allocationType & MEM_COMMIT) != 0);
  const std::uintptr_t first = roundDown(start);
  const std::uintptr_t end = roundUp(start + size);
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  BOOL ok;
  auto view = findRange(r.views, start);
  if (view != r.views.end()) {
    ok = commitInView(view->first, view->second, end);
  } else {
    auto reservation = findRange(r.reservations, start);
    if (reservation == r.reservations.end()) return fail(ERROR_INVALID_ADDRESS, nullptr);
    ok = commitInReservation(reservation->first, reservation->second, first, end);
  }
  return ok ? reinterpret_cast<LPVOID>(first) : nullptr;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (freeType == MEM_RELEASE) {
    auto reservation = r.reservations.find(start);
    if (reservation == r.reservations.end() || size != 0)
      return fail(ERROR_INVALID_PARAMETER, FALSE);
    munmap(address, reservation->second.length);
    r.reservations.erase(reservation);
    return TRUE;
  }
  if (freeType != MEM_DECOMMIT) return fail(ERROR_INVALID_PARAMETER, FALSE);
  auto reservation = findRange(r.reservations, start);
  if (reservation == r.reservations.end()) return fail(ERROR_INVALID_ADDRESS, FALSE);
  const std::uintptr_t base = reservation->first;
  Reservation &reserved = reservation->second;
  if (size == 0 && start != base) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const std::uintptr_t first = roundDown(start);
  const std::uintptr_t end = size == 0 ? base + reserved.length : roundUp(start + size);
  if (end > base + reserved.length || end < first) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // Fresh inaccessible pages over our own reservation: drops the contents and
  // the charge (MAP_FIXED is safe here, the range is ours).
  if (end > first && mmap(reinterpret_cast<void *>(first), end - first, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    return fail(errorFromErrno(errno), FALSE);
  for (std::uintptr_t page = first; page < end; page += pageSize())
    reserved.committed[(page - base) / pageSize()] = false;
  return TRUE;
}

SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION *info, SIZE_T length) {
  if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION))
    return fail(ERROR_INVALID_PARAMETER, SIZE_T{0});
  const std::uintptr_t page = roundDown(reinterpret_cast<std::uintptr_t>(address));
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<LPVOID>(page);
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto view = findRange(r.views, page);
  if (view != r.views.end()) {
    // The section's state, as every process sees it, not this view's.
    struct stat st;
    if (fstat(view->second.section->fd, &st) != 0) return fail(errorFromErrno(errno), SIZE_T{0});
    const SIZE_T length = view->second.length;
    const SIZE_T committed = std::min<SIZE_T>(roundUp(static_cast<SIZE_T>(st.st_size)), length);
    const SIZE_T offset = page - view->first;
    info->AllocationBase = reinterpret_cast<LPVOID>(view->first);
    info->AllocationProtect = view->second.writable ? PAGE_READWRITE : PAGE_READONLY;
    info->Type = MEM_MAPPED;
    if (offset < committed) {
      info->State = MEM_COMMIT;
      info->Protect = info->AllocationProtect;
      info->RegionSize = committed - offset;
    } else {
      info->State = MEM_RESERVE;
      info->RegionSize = length - offset;
    }
    return sizeof(MEMORY_BASIC_INFORMATION);
  }
  auto reservation = findRange(r.reservations, page);
  if (reservation != r.reservations.end()) {
    const std::vector<bool> &committed = reservation->second.committed;
    std::size_t index = (page - reservation->first) / pageSize();
    const bool state = committed[index];
    std::size_t run = index;
    while (run < committed.size() && committed[run] == state) ++run;
    info->AllocationBase = reinterpret_cast<LPVOID>(reservation->first);
    info->AllocationProtect = PAGE_READWRITE;
    info->Type = MEM_PRIVATE;
    info->State = state ? MEM_COMMIT : MEM_RESERVE;
    info->Protect = state ? PAGE_READWRITE : 0;
    info->RegionSize = (run - index) * pageSize();
    return sizeof(MEMORY_BASIC_INFORMATION);
  }
  // Not the layer's: reported free, one page at a time.
  info->State = MEM_FREE;
  info->Protect = PAGE_NOACCESS;
  info->RegionSize = pageSize();
  return sizeof(MEMORY_BASIC_INFORMATION);
}

BOOL CloseHandle(HANDLE handle) {
  Registry &r = registry();
  std::unique_lock<std::mutex> guard(r.lock);
  auto found = r.handles.find(static_cast<KernelObject *>(handle));
  if (found == r.handles.end()) return fail(ERROR_INVALID_HANDLE, FALSE);
  KernelObject *object = *found;
  r.handles.erase(found);
  shrinkWhenEmpty(r);
  if (object->kind == Kind::kSection) {
    auto *sectionObject = static_cast<SectionObject *>(object);
    releaseSectionUser(sectionObject->section);
    sectionObject->kind = Kind::kClosed;
    delete sectionObject;
    return TRUE;
  }
  guard.unlock();
  closeMutex(static_cast<MutexObject *>(object));
  return TRUE;
}

void InitializeCriticalSection(CRITICAL_SECTION *section) {
  auto *lock = new (section->opaque) CriticalSectionLock;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&lock->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  lock->spinCount.store(0, std::memory_order_relaxed);
}

void DeleteCriticalSection(CRITICAL_SECTION *section) {
  CriticalSectionLock *lock = lockOf(section);
  pthread_mutex_destroy(&lock->mutex);
  lock->~CriticalSectionLock();
}

DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION *section, DWORD spinCount) {
  return lockOf(section)->spinCount.exchange(spinCount, std::memory_order_relaxed);
}

void EnterCriticalSection(CRITICAL_SECTION *section) {
  CriticalSectionLock *lock = lockOf(section);
  for (DWORD spin = lock->spinCount.load(std::memory_order_relaxed); spin > 0; --spin) {
    if (pthread_mutex_trylock(&lock->mutex) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  pthread_mutex_lock(&lock->mutex);
}

void LeaveCriticalSection(CRITICAL_SECTION *section) {
  pthread_mutex_unlock(&lockOf(section)->mutex);
}
