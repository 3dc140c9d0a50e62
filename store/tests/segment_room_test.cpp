// Where the segment goes: its fixed address range, held from the start and
// free again after every close, and its pages from /dev/shm. A store that
// cannot have either is refused with the real reason, and its files are left
// as they were.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include "shm/SegmentLayout.h"
#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::errorText;
using test::TempFolder;

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kJan2008 = 1199145600;
char *const kInside = reinterpret_cast<char *>(0x44000000);

// Where the system puts a page asked for inside the range, without forcing.
bool rangeHeld() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *p = mmap(kInside, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, page);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at < kSegmentBase || at >= kSegmentBase + kSegmentSize;
}

class SegmentRoomTest : public ::testing::Test {
 protected:
  ~SegmentRoomTest() override { attachtest::removeKernelObjects(store); }
  TempFolder dir{"room"};
  std::string store = dir / "store";
};

// A mapping of the process inside the range (made before the library was
// loaded, say) is never replaced: the open fails, names the range and what
// holds it, and fails the same way again.
TEST_F(SegmentRoomTest, AMappingInTheRangeIsNamedAndTheOpenFails) {
  const pid_t child = test::forkAttachedChild([&] {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (mmap(kInside, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) != kInside)
      return 10;
    std::strcpy(kInside, "theirs");
    const std::string expected =
        "heap not created: the address range 0x40000000\u20130x48000000 is in use in this "
        "process (anonymous at 0x44000000\u20130x44001000)";
    for (int call = 0; call < 2; ++call) {
      const std::string said = errorText([&] { Manager::getInstance(store.c_str(), kDelta); });
      if (said != expected) {
        std::fprintf(stderr, "call %d said: %s\n", call, said.c_str());
        return 11 + call;
      }
    }
    if (std::strcmp(kInside, "theirs") != 0) return 13;
    return attachtest::fileExists(store + "/manager.ser") ? 14 : 0;
  });
  EXPECT_EQ(test::waitChild(child), 0);
}

// The range is held before any store is opened, and again after each close,
// so the next open in the same process finds it free.
TEST_F(SegmentRoomTest, TheRangeIsHeldAndFreeAgainAfterEveryClose) {
  const pid_t child = test::forkAttachedChild([&] {
    if (!rangeHeld()) return 10;
    for (int round = 0; round < 3; ++round) {
      ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
      const Kind kind = m->registerKind("K", 0);
      double got = 0;
      if (round > 0 &&
          (m->getTimedValuesKind(kind, kJan2008 + (round - 1) * kDelta, kDelta, 1, &got) != 1 ||
           got != round))
        return 20 + round;
      m->setTimedValueKind(kind, kJan2008 + round * kDelta, round + 1.0);
      m.reset();
      if (g_shmContext != nullptr) return 30 + round;  // the view went with the store
      if (!rangeHeld()) return 40 + round;
    }
    return 0;
  });
  EXPECT_EQ(test::waitChild(child), 0);
}

// A sound store opened where /dev/shm is short of room: refused, naming what
// /dev/shm has and what the store needs, never advising to move its file
// away, and the file untouched; with room it opens with every value.
TEST_F(SegmentRoomTest, ShortOfRoomInDevShmIsNamedAndTheStoreKept) {
  // More series than the segment's first chunk holds once loaded: the load
  // commits more, which a 20 MiB /dev/shm cannot give.
  constexpr int kSubKinds = 24000;
  const pid_t maker = test::forkAttachedChild([&] {
    ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
    const Kind kind = m->registerKind("K", 0);
    for (int i = 0; i < kSubKinds; ++i) {
      const SubKind s = m->registerSubKind(kind, ("S" + std::to_string(i)).c_str(), 0);
      if (i % 1000 == 0) m->setTimedValueSubKind(s, kJan2008 + i * kDelta, i + 0.5);
    }
    return 0;
  });
  ASSERT_EQ(test::waitChild(maker), 0);
  const std::string file = store + "/manager.ser";
  const std::string saved = test::readAll(file);
  ASSERT_FALSE(saved.empty());

  const struct {
    const char *size;
    std::string expected;
  } rooms[] = {
      {"1m", "heap not created: /dev/shm has \\d+ [KM]iB free, the store needs up to 128 MiB"},
      {"20m", "cannot load \"" + file +
                  "\": the store's shared memory cannot grow: /dev/shm has \\d+ [KM]iB free, the "
                  "store needs up to 128 MiB"},
  };
  for (const auto &room : rooms) {
    SCOPED_TRACE(room.size);
    const pid_t child = test::forkAttachedChild([&] {
      if (!test::mountPrivateShm(room.size)) return 77;
      const std::string said = errorText([&] { Manager::getInstance(store.c_str(), kDelta); });
      if (!std::regex_match(said, std::regex(room.expected))) {
        std::fprintf(stderr, "said: %s\n", said.c_str());
        return 10;
      }
      return 0;
    });
    const int code = test::waitChild(child);
    if (code == 77) GTEST_SKIP() << "cannot mount a /dev/shm of our own here";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::readAll(file), saved);
  }

  const pid_t reader = test::forkAttachedChild([&] {
    ManagerPtr m = Manager::getInstance(store.c_str(), kDelta);
    const Kind kind = m->registerKind("K", 0);
    for (int i = 0; i < kSubKinds; i += 1000) {
      const SubKind s = m->registerSubKind(kind, ("S" + std::to_string(i)).c_str(), 0);
      double got = 0;
      if (m->getTimedValuesSubKind(s, kJan2008 + i * kDelta, kDelta, 1, &got) != 1 ||
          got != i + 0.5)
        return 10;
    }
    return 0;
  });
  EXPECT_EQ(test::waitChild(reader), 0);
}

}  // namespace
}  // namespace tarn
