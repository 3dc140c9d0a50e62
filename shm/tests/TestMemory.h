// A block of process memory standing in for the segment in heap tests. Pages
// are inaccessible until committed, and commits grow from the bottom exactly
// as far as asked, so a heap touching bytes it never had committed faults.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "shm/Memory.h"

class TestMemory : public CMemory {
 public:
  static constexpr std::uint32_t kPage = 4096;

  explicit TestMemory(std::uint32_t bytes) {
    // Below 4 GiB, so that addresses fit the heap's 32-bit root word.
    void *p = mmap(nullptr, bytes, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) std::abort();
    data = static_cast<unsigned char *>(p);
    size = bytes;
    commitThrough(kPage);  // as the mapping commits its first chunk
  }
  ~TestMemory() override { munmap(data, size); }

  bool Commit(unsigned char *p, std::uint32_t len) override {
    const std::uint64_t end = static_cast<std::uint64_t>(p - data) + len;
    calls.emplace_back(static_cast<std::uint32_t>(p - data), len);
    if (end > commitLimit) return false;
    commitThrough(end);
    return true;
  }

  std::uint64_t committedTop() const { return top; }

  // Every Commit call as (offset, length).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  // Commits reaching beyond this offset fail.
  std::uint64_t commitLimit = std::numeric_limits<std::uint64_t>::max();

 private:
  void commitThrough(std::uint64_t end) {
    end = std::min<std::uint64_t>((end + kPage - 1) / kPage * kPage, size);
    if (end <= top) return;
    if (mprotect(data + top, end - top, PROT_READ | PROT_WRITE) != 0) std::abort();
    top = end;
  }

  std::uint64_t top = 0;
};
