// What the store's tests share: a segment of their own for each test, a fresh
// folder, and a way to spell out expected bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "store/StorePlace.h"
#include "tests/support/KernelObjects.h"
#include "tests/support/TempFolder.h"

namespace tarn {
namespace test {

// A segment under its own name for the whole test, with its lock held, as
// every store operation has it.
class LockedSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    name = "tarn-store-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    g_shmContext = new ShmContext(name.c_str());
    ASSERT_NE(g_shmContext->getHeap(), nullptr);
    lock = std::make_unique<ShmLock>();
  }
  void TearDown() override {
    lock.reset();
    delete g_shmContext;
    g_shmContext = nullptr;
    removeStoreObjects(name);  // also what a holder the test left behind would keep
  }

  std::string name;
  std::unique_ptr<ShmLock> lock;
};

// The place handed to series and Managers a test makes in its own segment:
// a store of no folder, so their files lie where their paths say.
inline const StorePlace &noStore() {
  static const StorePlace none{std::string()};
  return none;
}

// Expected file contents, spelled field by field (little-endian).
class Bytes {
 public:
  Bytes &u8(std::uint8_t v) { return raw(&v, 1); }
  Bytes &u16(std::uint16_t v) { return raw(&v, 2); }
  Bytes &i16(std::int16_t v) { return raw(&v, 2); }
  Bytes &u32(std::uint32_t v) { return raw(&v, 4); }
  Bytes &i32(std::int32_t v) { return raw(&v, 4); }
  Bytes &i64(std::int64_t v) { return raw(&v, 8); }
  Bytes &f64(double v) { return raw(&v, 8); }
  Bytes &chars(const std::string &s) {
    data.append(s);
    return *this;
  }
  // Text: 32-bit length, then the characters.
  Bytes &text(const std::string &s) { return u32(static_cast<std::uint32_t>(s.size())).chars(s); }
  // Class information: tracking level, class version.
  Bytes &info(std::uint8_t tracking, std::uint8_t version) { return u8(tracking).u8(version); }
  // The 35-byte header of the store's files, with its fields as given.
  Bytes &header(std::uint8_t libraryVersion = 5, std::uint8_t longSize = 4,
                const std::string &signature = "serialization::archive",
                std::int32_t byteOrder = 1) {
    return text(signature).u8(libraryVersion).u8(4).u8(longSize).u8(4).u8(8).i32(byteOrder);
  }

  std::string data;

 private:
  Bytes &raw(const void *p, std::size_t n) {
    data.append(static_cast<const char *>(p), n);
    return *this;
  }
};

// Headers both file formats refuse, one field off each.
struct RefusedHeader {
  const char *what;
  Bytes header;
};
inline std::vector<RefusedHeader> refusedHeaders() {
  return {
      {"library version 6", Bytes().header(6)},
      {"long of 8 bytes", Bytes().header(5, 8)},
      {"other signature", Bytes().header(5, 4, "serialization::archivE")},
      {"other byte order", Bytes().header(5, 4, "serialization::archive", 0x01000000)},
  };
}

// Free bytes of the test's segment heap, to tell that nothing was left behind.
inline std::int64_t heapFreeBytes() {
  return g_shmContext->getHeap()->getHeader()->freeBytes;
}

inline std::string readFile(const boost::filesystem::path &p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const boost::filesystem::path &p, const std::string &bytes) {
  std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

}  // namespace test
}  // namespace tarn
