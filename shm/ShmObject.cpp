#include "shm/ShmObject.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "shm/ShmHeap.h"

namespace tarn {

SegmentFull::SegmentFull() {
  const std::string cause = ShmContext::growthFailure();
  std::snprintf(why, sizeof why, "%s%s",
                cause.empty() ? "the store's shared memory is full"
                              : "the store's shared memory cannot grow: ",
                cause.c_str());
}

void *shmObject::operator new(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    if (g_shmContext == nullptr || g_shmContext->getHeap() == nullptr)
      throw std::runtime_error("heap not created");
    throw SegmentFull();
  }
  void *p = ShmContext::allocate(static_cast<int>(size));
  if (p == nullptr) throw SegmentFull();
  return p;
}

// A delete-expression cannot report an error: without a heap there is nothing
// to give the memory back to, so it is left alone.
void shmObject::operator delete(void *p) noexcept {
  if (g_shmContext != nullptr && g_shmContext->getHeap() != nullptr)
    g_shmContext->getHeap()->deallocate(p);
}

}  // namespace tarn
