// Deltas and shifts at the edge of the times a store can hold: refused before
// anything of them is kept, accepted up to the edge.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::filesBelow;
using attachtest::memoryStoreName;
using attachtest::readAll;
using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The largest delta whose 32768 slots span a representable time.
constexpr std::int64_t kLargestDelta = kMax / kBlockSlots;
constexpr std::int64_t kJan2008 = 1199145600;

using attachtest::errorText;

double valueAt(Manager &m, Kind kind, std::int64_t time) {
  double v = 0;
  m.getTimedValuesKind(kind, time, m.delta.value, 1, &v);
  return v;
}

// A delta of 4e14 was saved, and every registration of the store failed from
// then on. Refused now, with nothing made, before and after the folder holds a
// store; the folder then opens with a sane delta as if it had never come.
TEST(StoreBounds, DeltaBeyondTheRangeIsRefusedAndLeavesNothing) {
  TempFolder dir;
  StorePath store(dir / "store");
  const std::int64_t tooLarge = 400000000000000;
  const std::string refused = errorText([&] { Manager::getInstance(store.c_str(), tooLarge); });
  EXPECT_NE(refused.find("delta 400000000000000 out of range"), std::string::npos) << refused;
  EXPECT_EQ(g_shmContext, nullptr);
  EXPECT_FALSE(boost::filesystem::exists(dir / "store"));

  {
    ManagerPtr m = Manager::getInstance(store.c_str(), 60);
    m->setTimedValueKind(m->registerKind("K", 0), kJan2008, 1.5);
  }
  const std::string saved = readAll(dir / "store/manager.ser");
  const std::vector<std::string> files = filesBelow(dir / "store");
  EXPECT_NE(errorText([&] { Manager::getInstance(store.c_str(), tooLarge); }), "<no error>");
  EXPECT_NE(errorText([&] { Manager::getInstance(store.c_str(), kLargestDelta + 1); }),
            "<no error>");
  EXPECT_EQ(readAll(dir / "store/manager.ser"), saved);
  EXPECT_EQ(filesBelow(dir / "store"), files);

  ManagerPtr m = Manager::getInstance(store.c_str(), 60);
  EXPECT_EQ(m->delta.value, 60);
  EXPECT_EQ(valueAt(*m, Kind(257), kJan2008), 1.5);
  EXPECT_EQ(m->registerKind("L", 0).id, 258);
}

// The largest delta works all the way: its one block is named, written, and
// read back with the store file.
TEST(StoreBounds, LargestDeltaIsSavedAndReadBack) {
  TempFolder dir;
  StorePath store(dir / "store");
  {
    ManagerPtr m = Manager::getInstance(store.c_str(), kLargestDelta);
    m->setTimedValueKind(m->registerKind("K", 0), Serie::kLastBlockStart, 2.5);
  }
  ManagerPtr m = Manager::getInstance(store.c_str(), kLargestDelta);
  EXPECT_EQ(m->delta.value, kLargestDelta);
  EXPECT_EQ(valueAt(*m, Kind(257), 0), 2.5) << "slot 0 holds every time of the range";
}

// A shift is refused only when no time at all lands in the store's range
// (NaN or an infinite shift reach the store as the smallest value); the
// refusal registers nothing. Shifts just inside take the one time that lands.
TEST(StoreBounds, ShiftThatLeavesNoTimeIsRefusedAtRegistration) {
  const struct {
    std::int64_t shift;
    std::int64_t time;  // a time the shift puts in range; ignored when refused
    bool accepted;
  } cases[] = {
      {kMin, 0, false},
      {kMin + 1, kMax, true},           // shifted to 0
      {kMax, -kMax + kJan2008, true},   // shifted to 2008
      {-kJan2008, 2 * kJan2008, true},  // an ordinary negative shift
  };
  StorePath store(memoryStoreName("bounds"));
  ManagerPtr m = Manager::getInstance(store.c_str(), 60);
  const Kind owner = m->registerKind("owner", 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shift);
    const std::int32_t lastKind = m->lastKind.id, lastSubKind = m->lastSubKind.id;
    const std::string name = "K" + std::to_string(c.shift);
    const std::string kindError = errorText([&] { m->registerKind(name.c_str(), c.shift); });
    const std::string subError =
        errorText([&] { m->registerSubKind(owner, name.c_str(), c.shift); });
    if (!c.accepted) {
      const std::string expected =
          "time shift " + std::to_string(c.shift) + " leaves no time in the store's range";
      EXPECT_EQ(kindError, expected);
      EXPECT_EQ(subError, expected);
      EXPECT_EQ(m->lastKind.id, lastKind);
      EXPECT_EQ(m->lastSubKind.id, lastSubKind);
      continue;
    }
    ASSERT_EQ(kindError, "<no error>");
    ASSERT_EQ(subError, "<no error>");
    const Kind kind(m->lastKind.id);
    m->setTimedValueKind(kind, c.time, 4.25);
    EXPECT_EQ(valueAt(*m, kind, c.time), 4.25);
  }
}

}  // namespace
}  // namespace tarn
