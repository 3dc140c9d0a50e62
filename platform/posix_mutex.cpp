// Mutexes, named and unnamed (CreateMutexA, WaitForSingleObject,
// ReleaseMutex) and their close path; the calling thread's id.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "platform/fault_injection.h"
#include "platform/names.h"
#include "platform/posix_objects.h"
#include "platform/win.h"

namespace tarn::posix {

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

namespace {

// Cached gettid(); reset in a forked child. Read at every lock and unlock, also
// inside the dlopen'ed libtarnMt4, where the default TLS model would call
// __tls_get_addr each time; initial-exec is one load off the thread pointer.
// glibc keeps room in static TLS for such variables of dlopen'ed libraries
// (hundreds of bytes; these are 4) and fails the dlopen if it ever ran out.
[[gnu::tls_model("initial-exec")]] thread_local DWORD t_threadId = 0;

std::atomic<void (*)()> g_mutexInitFault{nullptr};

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

}  // namespace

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

void forgetThreadId() {
  t_threadId = 0;
}

}  // namespace tarn::posix

using namespace tarn::posix;

void setMutexInitFaultForTesting(void (*fault)()) {
  g_mutexInitFault.store(fault);
}

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(gettid());
  return t_threadId;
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
