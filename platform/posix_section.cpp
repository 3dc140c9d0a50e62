// Sections and their views (CreateFileMappingA, SetSectionKeepWord,
// MapViewOfFileEx, UnmapViewOfFile), and what a view's pages hold.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>

#include "platform/names.h"
#include "platform/posix_objects.h"
#include "platform/win.h"

namespace tarn::posix {

void releaseSectionUser(Section *section) {
  if (--section->users > 0) return;
  if (section->posixName.empty())
    close(section->fd);
  else
    detachNamed(section->fd, section->posixName, section->pid == getpid() && !section->gaveUp,
                section->keepWord);
  delete section;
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

SIZE_T queryView(std::map<std::uintptr_t, View>::const_iterator view, std::uintptr_t page,
                 MEMORY_BASIC_INFORMATION *info) {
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

}  // namespace tarn::posix

using namespace tarn::posix;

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
  t_lastError = leftOver       ? ERROR_SECTION_LEFT_OVER
                : holder.alone ? ERROR_SUCCESS
                               : ERROR_ALREADY_EXISTS;
  return object;
}

BOOL SetSectionKeepWord(HANDLE handle, DWORD offset) {
  std::lock_guard<std::mutex> guard(registry().lock);
  Section *section = sectionOf(handle);
  if (section == nullptr) return FALSE;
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
  // MAP_FIXED_NOREPLACE: MAP_FIXED silently replaces whatever the process
  // has mapped there. The one exception is the layer's own hold, replaced in
  // one step so that nothing else can slip in between.
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  int flags = MAP_SHARED | (baseAddress ? MAP_FIXED_NOREPLACE : 0);
  void *p = mmap(baseAddress, length, protection, flags, section->fd, 0);
  int error = p == MAP_FAILED ? errno : 0;
  if (error == EEXIST && insideHeldRange(wanted, length) && onlyHoldIn(wanted, length)) {
    p = mmap(baseAddress, length, protection, MAP_SHARED | MAP_FIXED, section->fd, 0);
    error = p == MAP_FAILED ? errno : 0;
  }
  if (p == MAP_FAILED)
    return fail(error == EEXIST ? ERROR_INVALID_ADDRESS : errorFromErrno(error), nullptr);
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
  // Inside the held range the pages go back to the hold, so that a later
  // view finds them free again.
  const std::uintptr_t base = view->first;
  if (!insideHeldRange(base, view->second.length) || !holdAgain(base, view->second.length))
    munmap(const_cast<LPVOID>(baseAddress), view->second.length);
  Section *section = view->second.section;
  r.views.erase(view);
  releaseSectionUser(section);
  return TRUE;
}
