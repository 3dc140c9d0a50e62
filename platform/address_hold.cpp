// The hold on the segment's address range (platform/address_hold.h).

#include "platform/address_hold.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_objects.h"

namespace tarn::posix {
namespace {

// A hold is a view of an empty memory file of this name, so /proc/self/maps
// tells it from anything else: "/memfd:tarn-address-hold (deleted)".
constexpr char kHoldFile[] = "tarn-address-hold";
constexpr char kHoldMapsName[] = "/memfd:tarn-address-hold";

bool isHold(const std::string &name) {
  return name.compare(0, sizeof kHoldMapsName - 1, kHoldMapsName) == 0;
}

// Inaccessible and charged to nothing: no page of it can be touched.
bool placeHold(std::uintptr_t base, std::size_t bytes, int fixed) {
  const int fd = memfd_create(kHoldFile, MFD_CLOEXEC);
  if (fd < 0) return false;
  void *wanted = reinterpret_cast<void *>(base);
  void *p = mmap(wanted, bytes, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE | fixed, fd, 0);
  close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return false;
  if (p != wanted) {  // kernels before 4.17 take the address as a hint
    munmap(p, bytes);
    return false;
  }
  return true;
}

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string name;  // empty for anonymous memory
};

// Calls visit(mapping) for each mapping that meets [base, end), in address
// order, until it returns false. False when the list cannot be read.
template <class Visit>
bool forEachMapping(std::uintptr_t base, std::uintptr_t end, Visit visit) {
  std::FILE *maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char *line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, maps)) > 0) {
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    unsigned long start, stop;
    int nameAt = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &stop, &nameAt) < 2) continue;
    if (stop <= base) continue;
    if (start >= end) break;
    Mapping mapping;
    mapping.start = start;
    mapping.end = stop;
    if (nameAt > 0) mapping.name = line + nameAt;
    if (!visit(mapping)) break;
  }
  std::free(line);
  std::fclose(maps);
  return true;
}

}  // namespace

bool insideHeldRange(std::uintptr_t base, std::size_t bytes) {
  return base >= kHeldAddressBase && bytes <= kHeldAddressSize &&
         base - kHeldAddressBase <= kHeldAddressSize - bytes;
}

bool onlyHoldIn(std::uintptr_t base, std::size_t bytes) {
  bool only = true;
  const bool read = forEachMapping(base, base + bytes, [&](const Mapping &m) {
    only = isHold(m.name);
    return only;
  });
  return read && only;
}

bool holdAgain(std::uintptr_t base, std::size_t bytes) {
  return placeHold(base, bytes, MAP_FIXED);
}

}  // namespace tarn::posix

std::string describeAddressUse(std::uintptr_t base, std::size_t bytes) {
  std::string what;
  tarn::posix::forEachMapping(base, base + bytes, [&](const tarn::posix::Mapping &m) {
    if (tarn::posix::isHold(m.name)) return true;
    char range[64];
    std::snprintf(range, sizeof range, " at 0x%lx\u20130x%lx", static_cast<unsigned long>(m.start),
                  static_cast<unsigned long>(m.end));
    what = (m.name.empty() ? std::string("anonymous") : m.name) + range;
    return false;
  });
  return what;
}

// Linked into every program and library of the layer (see CMakeLists.txt),
// and run when it is loaded: before the process's heap can grow into the
// range. A range already taken, by the program or by another copy's hold, is
// left as it is.
extern "C" __attribute__((constructor)) void tarnHoldSegmentAddresses() {
  tarn::posix::placeHold(kHeldAddressBase, kHeldAddressSize, MAP_FIXED_NOREPLACE);
}
