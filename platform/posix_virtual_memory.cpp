// Process memory (VirtualAlloc, VirtualFree, VirtualQuery over reservations
// and views), GetSystemInfo, and the critical section.

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix_objects.h"
#include "platform/win.h"

namespace tarn::posix {
namespace {

// Makes the pages [first, end) of the reservation at base readable and writable, then sets their
// flags. Because reserve maps without MAP_NORESERVE, mprotect charges the pages here, so a commit
// the system cannot back fails before any flag changes. With 4096-byte pages, base 0x10000, first
// 0x11000 and end 0x13000 set flags 1 and 2.
BOOL commitInReservation(std::uintptr_t base, Reservation &reservation, std::uintptr_t first,
                         std::uintptr_t end) {
  if (end > base + reservation.length) return fail(ERROR_INVALID_ADDRESS, FALSE);
  if (mprotect(reinterpret_cast<void *>(first), end - first, PROT_READ | PROT_WRITE) != 0)
    return fail(errorFromErrno(errno), FALSE);
  for (std::uintptr_t page = first; page < end; page += pageSize())
    reservation.committed[(page - base) / pageSize()] = true;
  return TRUE;
}

// Maps a new private anonymous range of roundUp(size) bytes, inaccessible unless commit is set. A
// nonzero address is rounded down to a page and asked for with MAP_FIXED_NOREPLACE, so an occupied
// range fails with ERROR_INVALID_ADDRESS instead of being replaced. The registry lock is taken
// only once the mapping exists.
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
  // One flag per page, all equal to commit: a size of 10000 with 4096-byte pages gives length
  // 12288 and three flags.
  reservation.committed.assign(length / pageSize(), commit);
  return p;
}

// Lives inside the caller's CRITICAL_SECTION bytes, placed there by InitializeCriticalSection; the
// asserts below check that it fits in those bytes and is aligned for them.
struct CriticalSectionLock {
  pthread_mutex_t mutex;
  std::atomic<DWORD> spinCount;
};
static_assert(sizeof(CriticalSectionLock) <= sizeof(CRITICAL_SECTION), "fits the opaque bytes");
static_assert(alignof(CriticalSectionLock) <= alignof(CRITICAL_SECTION), "aligned as the bytes");

// Valid only between InitializeCriticalSection and DeleteCriticalSection on the same section.
CriticalSectionLock *lockOf(CRITICAL_SECTION *section) {
  return reinterpret_cast<CriticalSectionLock *>(section->opaque);
}

}  // namespace
}  // namespace tarn::posix

using namespace tarn::posix;

// The page size serves as both page size and allocation granularity. The lowest address is one
// page above zero. The highest is 2^47 minus a page minus one, which is 0x7FFFFFFFEFFF with
// 4096-byte pages.
void GetSystemInfo(SYSTEM_INFO *info) {
  info->dwPageSize = static_cast<DWORD>(pageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(pageSize());
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>((std::uintptr_t{1} << 47) - pageSize() - 1);
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell; one processor is reported then.
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  info->dwAllocationGranularity = static_cast<DWORD>(pageSize());
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  // start + size < start catches a range that wraps past the top of the address space.
  if (size == 0 || (allocationType & ~(MEM_COMMIT | MEM_RESERVE)) != 0 ||
      (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0 || start + size < start)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  if ((allocationType & MEM_COMMIT) && protect != PAGE_READWRITE)
    return fail(ERROR_INVALID_PARAMETER, nullptr);
  // MEM_RESERVE, or a commit with no address, makes a new reservation; any other call commits
  // inside a view or reservation that already holds start.
  if ((allocationType & MEM_RESERVE) || address == nullptr)
    return reserve(start, size, (allocationType & MEM_COMMIT) != 0);
  const std::uintptr_t first = roundDown(start);
  const std::uintptr_t end = roundUp(start + size);
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  BOOL ok;
  // Views are searched first. A view commits by growing its section's size for every process, and
  // a reservation by mprotect. On success the page-rounded start is returned.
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
  // Release needs the exact base of a reservation and size 0, and it unmaps the whole reservation.
  // Views are never released here.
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
  // Size 0 decommits from base to the end of the reservation and is refused from any other start.
  if (size == 0 && start != base) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const std::uintptr_t first = roundDown(start);
  // With base 0x10000, length 0x4000, start 0x11800 and size 0x1000, first is 0x11000 and end is
  // 0x13000, so pages 1 and 2 are decommitted.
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
  if (view != r.views.end()) return queryView(view, page, info);
  auto reservation = findRange(r.reservations, page);
  if (reservation != r.reservations.end()) {
    const std::vector<bool> &committed = reservation->second.committed;
    // The run counts pages of the same state from the queried page to the reservation's end, so
    // RegionSize starts at that page. With flags [1,1,0,0], a query of page 1 gives one committed
    // page.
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

void InitializeCriticalSection(CRITICAL_SECTION *section) {
  // Placed with new into the opaque bytes. The mutex is recursive, so the owning thread can enter
  // again. The spin count starts at 0, so Enter blocks at once.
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
  // The mutex is destroyed before the object ends; no thread may hold or enter the section after
  // this.
  pthread_mutex_destroy(&lock->mutex);
  lock->~CriticalSectionLock();
}

DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION *section, DWORD spinCount) {
  // Returns the previous spin count.
  return lockOf(section)->spinCount.exchange(spinCount, std::memory_order_relaxed);
}

void EnterCriticalSection(CRITICAL_SECTION *section) {
  CriticalSectionLock *lock = lockOf(section);
  // Tries the lock once per spin, up to the spin count at entry, with a pause hint on x86. After
  // that it blocks. With a count of 3, a busy lock gets three tries before pthread_mutex_lock.
  for (DWORD spin = lock->spinCount.load(std::memory_order_relaxed); spin > 0; --spin) {
    if (pthread_mutex_trylock(&lock->mutex) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  pthread_mutex_lock(&lock->mutex);
}

void LeaveCriticalSection(CRITICAL_SECTION *section) {
  // Recursive, so each Enter by the owning thread needs its own Leave before another thread can
  // enter.
  pthread_mutex_unlock(&lockOf(section)->mutex);
}
