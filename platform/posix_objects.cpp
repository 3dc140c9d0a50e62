// What the calls of win.h on Linux share: the last error, the holders of
// named objects, the registry of handles, views and reservations, CloseHandle
// and the giving up of names at exit.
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

#include "platform/posix_objects.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>

#include "platform/fault_injection.h"
#include "platform/names.h"
#include "platform/win.h"

namespace tarn::posix {

thread_local DWORD t_lastError = ERROR_SUCCESS;

namespace {

std::atomic<void (*)()> g_holderOpenFault{nullptr};
std::atomic<void (*)()> g_aloneHolderFault{nullptr};

}  // namespace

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

// --- Holder locks -------------------------------------------------------

bool setLock(int fd, off_t byte, short type, bool wait) {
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

namespace {

// Whether posixName still leads to the object open on fd.
bool nameLeadsTo(int fd, const std::string &posixName) {
  int named = openOwnObject(posixName, O_RDONLY);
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

}  // namespace

bool becomeHolder(const std::string &posixName, Holder *holder) {
  for (;;) {
    int fd = openOwnObject(posixName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (fchmod(fd, 0600) != 0) {  // the umask may have taken bits away
        int error = errno;
        shm_unlink(posixName.c_str());
        close(fd);
        return fail(errorFromErrno(error), false);
      }
    } else if (errno == EEXIST) {
      // Another user's object, or no object at all, is refused here.
      fd = openOwnObject(posixName, O_RDWR);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // its last holder removed it meanwhile
        return fail(openError(errno), false);
      }
    } else {
      return fail(openError(errno), false);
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

void shareHolder(const Holder &holder) {
  if (holder.alone) setLock(holder.fd, kHolderByte, F_RDLCK, false);  // a downgrade cannot fail
}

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

void detachNamed(int fd, const std::string &posixName, bool mayRemove, std::int64_t keepWord) {
  if (!mayRemove || giveUpName(fd, posixName, keepWord)) {
    close(fd);
    return;
  }
  close(fd);
  int again = openOwnObject(posixName, O_RDWR);
  if (again < 0) return;
  giveUpName(again, posixName, keepWord);
  close(again);
}

// --- Handle registry --------------------------------------------------------

// Never destroyed: static destructors of other modules may still close
// handles after this file's statics are gone. It lives in static storage, not
// on the heap, and gives its containers' memory back whenever they empty
// (see shrinkWhenEmpty), so unloading the library leaks nothing.
Registry &registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry *const instance = new (storage) Registry;
  return *instance;
}

void shrinkWhenEmpty(Registry &r) {
  if (r.handles.empty()) std::unordered_set<KernelObject *>().swap(r.handles);
}

namespace {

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

// Runs after the atexit functions and static destructors of the process (or,
// when a library holding this code is unloaded, after the library's own). A
// library runs its static destructors from a destructor of default priority
// (crtbegin's), and destructors run from the last in their array to the
// first; one without a priority would come after crtbegin's in the array and
// so run before it, giving up the names while the library's handle table
// still holds the store. A priority places it before every default one.
__attribute__((destructor(101))) void giveUpNamesAtProcessEnd() {
  if (g_namedObjectsOpened.load(std::memory_order_relaxed)) giveUpNamesAtExit();
}

}  // namespace

void giveUpNamesAtExitOnce() {
  g_namedObjectsOpened.store(true, std::memory_order_relaxed);
}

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

namespace {

// A fork() child starts with one thread: the registry must not be locked by
// one that is gone, and the thread id cache belongs to the parent.
[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork([] { registry().lock.lock(); }, [] { registry().lock.unlock(); },
                   [] {
                     forgetThreadId();
                     registry().lock.unlock();
                   });

}  // namespace

}  // namespace tarn::posix

using namespace tarn::posix;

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

namespace {

// The descriptor and name of a named mutex or section; false, with the last
// error set, for a bad handle or an object without name. Registry lock held.
bool namedObject(HANDLE handle, int &fd, const std::string *&name) {
  Registry &r = registry();
  auto found = r.handles.find(static_cast<KernelObject *>(handle));
  if (found == r.handles.end()) return fail(ERROR_INVALID_HANDLE, false);
  if ((*found)->kind == Kind::kMutex) {
    auto *m = static_cast<MutexObject *>(*found);
    fd = m->fd;
    name = &m->posixName;
  } else {
    Section *s = static_cast<SectionObject *>(*found)->section;
    fd = s->fd;
    name = &s->posixName;
  }
  return !name->empty() || fail(ERROR_INVALID_HANDLE, false);
}

}  // namespace

BOOL ForgetObjectName(HANDLE handle) {
  std::lock_guard<std::mutex> guard(registry().lock);
  int fd;
  const std::string *name;
  if (!namedObject(handle, fd, name)) return FALSE;
  // Checked first: the name may lead to a newer object already.
  if (nameLeadsTo(fd, *name)) shm_unlink(name->c_str());
  return TRUE;
}

BOOL ObjectNameLeadsHere(HANDLE handle) {
  std::lock_guard<std::mutex> guard(registry().lock);
  int fd;
  const std::string *name;
  return namedObject(handle, fd, name) && nameLeadsTo(fd, *name) ? TRUE : FALSE;
}

Section *tarn::posix::sectionOf(HANDLE handle) {
  Registry &r = registry();
  auto found = r.handles.find(static_cast<KernelObject *>(handle));
  if (found == r.handles.end() || (*found)->kind != Kind::kSection)
    return fail(ERROR_INVALID_HANDLE, nullptr);
  return static_cast<SectionObject *>(*found)->section;
}

BOOL SectionHeldByCallerAlone(HANDLE section) {
  std::lock_guard<std::mutex> guard(registry().lock);
  Section *s = sectionOf(section);
  if (s == nullptr) return FALSE;
  // Inherited through fork(), the holder's lock is the parent's too.
  if (s->posixName.empty() || s->pid != getpid()) return FALSE;
  // The upgrade succeeds only without another holder's shared lock; an
  // opener meanwhile waits for its shared lock, and gets it at the downgrade.
  if (!setLock(s->fd, kHolderByte, F_WRLCK, false)) return FALSE;
  setLock(s->fd, kHolderByte, F_RDLCK, false);
  return TRUE;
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
