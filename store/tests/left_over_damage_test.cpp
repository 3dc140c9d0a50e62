// A segment that every process of a store left behind, with bytes of it
// changed before the next one attaches: whatever the bytes, that process
// neither crashes nor hangs, writes nothing outside the store folder, and
// either takes the store over with every value or drops it saying so; and
// the store opens again afterwards.
//
// The sweep changes bytes of seeded trials inside blocks the heap handed out,
// where the store's own structures lie. Slot buffers are left alone, since a
// changed slot is only a changed value, and so are the buffers of pending
// times: a changed time is a changed time of a write, which nothing else in
// the segment records. TARN_DAMAGE_SWEEP=<seeds> runs as many seeds as asked,
// for a wide run by hand, and prints every trial's class.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/names.h"
#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "store/SerieBlock.h"
#include "store/tests/AttachTestSupport.h"
#include "tests/support/Sweep.h"

namespace tarn {
namespace {

using attachtest::HelperProcess;
using attachtest::hexDouble;
using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kDelta = 60;
constexpr std::int64_t kSpan = kDelta * kBlockSlots;

std::string fill(int sub, std::int64_t block, std::int64_t at, double first) {
  std::ostringstream s;
  s << "fill " << sub << " " << block * kSpan + at << " 8 " << first << " 0.5";
  return s.str();
}

// Kind 257 with sub-kinds 32769 and 32770, kind 258 with 32771 (shifted by a
// slot): six blocks of 32769, so that two went to their files before the
// save.
std::vector<std::string> firstWrites() {
  std::vector<std::string> w{"kind K 0", "sub 257 A 0", "sub 257 B 0", "kind L 0", "sub 258 C 60"};
  for (int b = 0; b < 6; ++b) w.push_back(fill(32769, b, 600, 100 * b + 1));
  for (int b : {0, 2}) w.push_back(fill(32770, b, 900, 1000 + b));
  w.push_back(fill(32771, 1, 300, 2000));
  for (int i = 0; i < 4; ++i)
    w.push_back("setk 257 " + std::to_string(3 * kSpan + 6000 + i * kDelta) + " " +
                hexDouble(300 + i));
  return w;
}

// The second session's, lost with the segment unless it is taken over.
std::vector<std::string> secondWrites() {
  std::vector<std::string> w{fill(32769, 5, 840, 501.25), fill(32769, 4, 1200, 401.25),
                             fill(32770, 2, 960, 1002.25), fill(32771, 1, 600, 2100.25)};
  for (int i = 0; i < 3; ++i)
    w.push_back("setk 258 " + std::to_string(kSpan + 1200 + i * kDelta) + " " + hexDouble(40 + i));
  return w;
}

// Left for the kind to fold by whoever reads it next.
std::string pendingWrites() {
  return fill(32770, 2, 1200, 1202.75);
}

// Every slot either session wrote, the kinds' folded ones, and the ids of the
// names.
std::vector<std::string> reads() {
  std::vector<std::string> r;
  const auto range = [&](const char *get, int id, std::int64_t block, std::int64_t at, int n) {
    r.push_back(std::string(get) + " " + std::to_string(id) + " " +
                std::to_string(block * kSpan + at) + " 60 " + std::to_string(n));
  };
  for (int b = 0; b < 6; ++b) range("gets", 32769, b, 540, 30);
  for (int b : {0, 2}) range("gets", 32770, b, 840, 20);
  range("gets", 32771, 1, 240, 20);
  for (int b : {0, 2, 4, 5}) range("getk", 257, b, 540, 30);
  range("getk", 257, 3, 5940, 8);
  range("getk", 258, 1, 240, 20);
  // Names give the ids they were registered with.
  for (const char *name : {"kind K 0", "sub 257 A 0", "sub 257 B 0", "kind L 0", "sub 258 C 60"})
    r.push_back(name);
  return r;
}

// The words of an "ok" answer; the answer itself as the only word otherwise.
std::vector<std::string> words(const std::string &reply) {
  std::istringstream in(reply);
  std::vector<std::string> w;
  std::string word;
  while (in >> word) w.push_back(word);
  if (w.empty() || w[0] != "ok") return {reply};
  w.erase(w.begin());
  return w;
}

// The user bytes of the blocks the heap handed out in a segment's committed
// bytes, slot buffers left out.
std::vector<ShmHeap::Range> handedOut(const std::string &segment) {
  const auto word = [&](std::uint64_t at) {
    std::uint32_t w = 0;
    if (at + 4 <= segment.size()) std::memcpy(&w, segment.data() + at, 4);
    return w;
  };
  // Free blocks are the address tree's nodes (block + 12).
  std::set<std::uint32_t> free;
  std::vector<std::uint32_t> stack;
  if (word(4) != 0) stack.push_back(word(4));
  while (!stack.empty() && free.size() < segment.size() / 32) {
    const std::uint32_t node = stack.back();
    stack.pop_back();
    if (node < 44 || !free.insert(node - 12).second) continue;
    for (std::uint32_t child : {word(node + 4), word(node + 8)})
      if (child != 0) stack.push_back(child);
  }
  const std::uint32_t slots = kBlockSlots * sizeof(double);
  std::vector<ShmHeap::Range> used;
  for (std::uint64_t at = 32; at + 32 <= segment.size();) {
    const std::uint32_t size = word(at);
    if (size == 0) break;
    const std::uint64_t end = std::min<std::uint64_t>(at + 32 + size, segment.size());
    if (!free.count(static_cast<std::uint32_t>(at)) && size < slots)
      used.emplace_back(static_cast<std::uint32_t>(at + 32), static_cast<std::uint32_t>(end));
    at += 32 + std::uint64_t{size};
  }
  return used;
}

// One byte of a left-over segment, changed by xor.
struct Change {
  std::uint32_t offset;
  unsigned char mask;
};

// What a trial ended in: the first fault found, or how it went when sound.
enum class Outcome {
  kCrash,      // a process ended by a signal
  kHang,       // a call that never answered
  kOutside,    // a file written outside the store folder
  kNoOpen,     // the store no longer opens
  kLost,       // values missing or changed without a word on stderr
  kUnsound,    // a store taken over whose checkers fail afterwards
  kUnsaved,    // the last process let go and the store stayed unsaved
  kTakenOver,  // sound: every value
  kDropped,    // sound: dropped, saying so
  kCount
};

const char *const kOutcomeNames[] = {"crash",   "hang",    "outside",    "no-open", "lost",
                                     "unsound", "unsaved", "taken over", "dropped"};

bool bad(Outcome o) {
  return o < Outcome::kTakenOver;
}

class LeftOverDamage {
 public:
  using Readings = std::vector<std::vector<std::string>>;

  // latest: what the next process must read when it takes the segment over;
  // null for the trial that finds it out.
  explicit LeftOverDamage(const Readings *latest = &undamaged())
      : store(storeName()), latest(latest) {}

  // What the next process reads from the segment left undamaged: every value
  // of both sessions, the pending ones folded.
  static const Readings &undamaged() {
    static const Readings readings = [] {
      LeftOverDamage reference(nullptr);
      reference.leave();
      std::string detail;
      EXPECT_EQ(reference.after(detail), Outcome::kTakenOver) << detail;
      return reference.got;
    }();
    return readings;
  }

  // Relative to the scratch folder, where every helper runs: a path the
  // damage changes stays there, nearly always, and goes with it. Of one
  // length, so that every trial lays out the segment alike.
  static std::string storeName() {
    static int trials = 0;
    char name[32];
    std::snprintf(name, sizeof name, "s%07d-%05d", static_cast<int>(::getpid() % 10000000),
                  ++trials % 100000);
    return name;
  }

  std::string attach() const { return "attach " + store.str() + " 60"; }
  std::string segmentFile() const {
    return posixObjectPath(ShmContext::segmentName(store.str().c_str()).c_str());
  }

  // A store saved once, opened again, written and its holder killed: the
  // segment is left over. Keeps what the saved store gives.
  void leave() {
    {
      HelperProcess first(dir.str());
      first.ok(attach());
      first.ok("nosync");
      for (const std::string &w : firstWrites()) first.ok(w);
      for (const std::string &r : reads()) saved.push_back(words(first.call(r)));
      ASSERT_EQ(first.finish(), 0);
    }
    HelperProcess second(dir.str());
    second.ok(attach());
    second.ok("nosync");
    for (const std::string &w : secondWrites()) second.ok(w);
    for (const std::string &r : reads()) second.ok(r);
    second.ok(pendingWrites());
    second.ok("layout " + logs / "layout");
    second.kill9();
    ASSERT_TRUE(ShmContext::segmentHoldsStore(ShmContext::segmentName(store.str().c_str())));
  }

  std::string segment() const { return attachtest::readAll(segmentFile()); }

  // Where the layout before the kill puts a part of the store; 0 when it
  // names no such part.
  std::uint32_t partOffset(const std::string &part) const {
    std::istringstream in(attachtest::readAll(logs / "layout"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::uint32_t at;
      std::uint64_t bytes;
      std::string what;
      if (fields >> at >> bytes && std::getline(fields, what) && what == " " + part) return at;
    }
    return 0;
  }

  // The bytes of the parts whose names begin so, by offset.
  std::vector<ShmHeap::Range> parts(const std::string &prefix) const {
    std::istringstream in(attachtest::readAll(logs / "layout"));
    std::string line;
    std::vector<ShmHeap::Range> found;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::uint32_t at, bytes;
      std::string what;
      if (fields >> at >> bytes && std::getline(fields, what) &&
          what.compare(1, prefix.size(), prefix) == 0)
        found.emplace_back(at, at + bytes);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The smallest part of the store that holds the offset, as the layout
  // before the kill names it.
  std::string partAt(std::uint32_t offset, const std::string &segment) const {
    std::istringstream in(attachtest::readAll(logs / "layout"));
    std::string line, best;
    std::uint64_t bestBytes = ~0ull;
    for (const auto &r : handedOut(segment)) {
      if (offset >= r.first && offset < r.second) {
        best = "a block of " + std::to_string(r.second - r.first) + " bytes +" +
               std::to_string(offset - r.first);
        bestBytes = r.second - r.first + 1;
      }
    }
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::uint64_t at, bytes;
      std::string what;
      if (!(fields >> at >> bytes) || !std::getline(fields, what)) continue;
      if (offset < at || offset - at >= bytes || bytes >= bestBytes) continue;
      bestBytes = bytes;
      best = what.substr(1) + " +" + std::to_string(offset - at);
    }
    return best;
  }

  void damage(const std::vector<Change> &changes) {
    const int fd = ::open(segmentFile().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const Change &c : changes) {
      unsigned char byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, c.offset), 1);
      byte ^= c.mask;
      ASSERT_EQ(::pwrite(fd, &byte, 1, c.offset), 1);
    }
    ::close(fd);
  }

  // The next process, then one more, after the damage.
  Outcome after(std::string &detail) {
    const std::string errors = logs / "next";
    HelperProcess next(dir.str());
    next.ok("stderr " + errors);
    next.ok("confine " + store.str());
    // What the helper said last goes with its end: a sanitizer's report.
    const auto endOf = [&](int code, const std::string &log) {
      detail = "ended with " + std::to_string(code) + ": " + attachtest::readAll(log);
      return code > 128                ? Outcome::kCrash
             : code == test::kTimedOut ? Outcome::kHang
                                       : Outcome::kNoOpen;
    };
    const auto ended = [&](HelperProcess &h, const std::string &reply, const std::string &log) {
      if (reply == "<no answer>") return Outcome::kHang;
      if (reply == "<helper ended>" || reply == "<write failed>") return endOf(h.end(), log);
      return Outcome::kCount;
    };
    const auto outside = [&](const std::string &said) {
      if (said.find("write outside the store folder") != std::string::npos) return true;
      for (boost::filesystem::directory_iterator it(dir.str()), end; it != end; ++it)
        if (it->path().filename() != store.str()) return true;
      return false;
    };

    std::string reply = next.call(attach());
    Outcome o = ended(next, reply, errors);
    if (o != Outcome::kCount) return o;
    if (reply != "ok") {
      detail = reply;
      return Outcome::kNoOpen;
    }
    got.clear();
    for (const std::string &r : reads()) {
      reply = next.call(r);
      if ((o = ended(next, reply, errors)) != Outcome::kCount) return o;
      got.push_back(words(reply));
    }
    const std::string written = "sets 32770 " + std::to_string(2 * kSpan + 6000) + " 0x1.8p+3";
    reply = next.call(written);
    if ((o = ended(next, reply, errors)) != Outcome::kCount) return o;
    const std::string invariants = next.call("invariants"), heap = next.call("heap");
    if ((o = ended(next, heap, errors)) != Outcome::kCount) return o;
    const int code = next.end();
    if (code != 0) return endOf(code, errors);
    const std::string said = attachtest::readAll(errors);
    if (outside(said)) {
      detail = said;
      return Outcome::kOutside;
    }
    const bool announced = said.find("was dropped") != std::string::npos ||
                           said.find("left it damaged") != std::string::npos;
    for (std::size_t i = 0; latest != nullptr && i < got.size(); ++i) {
      const std::vector<std::string> &want = (*latest)[i];
      if (got[i].size() != want.size()) {
        detail = reads()[i] + " answered " + got[i][0] + "; " + said;
        return Outcome::kLost;
      }
      for (std::size_t k = 0; k < got[i].size(); ++k) {
        if (got[i][k] == want[k] || (announced && got[i][k] == saved[i][k])) continue;
        detail = reads()[i] + " read " + got[i][k] + " at " + std::to_string(k) + ", not " +
                 want[k] + (announced ? " or " + saved[i][k] : std::string()) + "; " + said;
        return Outcome::kLost;
      }
    }
    if (reply != "ok" || invariants != "ok" || heap != "ok") {
      detail = reply + "; " + invariants + "; " + heap;
      return Outcome::kUnsound;
    }

    // The store opens again with what the last one read and wrote.
    HelperProcess last(dir.str());
    last.ok("stderr " + logs / "last");
    last.ok("confine " + store.str());
    reply = last.call(attach());
    if ((o = ended(last, reply, logs / "last")) != Outcome::kCount) return o;
    if (reply != "ok") {
      detail = reply;
      return Outcome::kNoOpen;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      reply = last.call(reads()[i]);
      if ((o = ended(last, reply, logs / "last")) != Outcome::kCount) return o;
      if (words(reply) != got[i]) {
        detail = reads()[i] + " read again " + reply.substr(0, 40);
        return Outcome::kLost;
      }
    }
    reply = last.call("gets 32770 " + std::to_string(2 * kSpan + 6000) + " 60 1");
    if ((o = ended(last, reply, logs / "last")) != Outcome::kCount) return o;
    if (reply != "ok 0x1.8p+3") {
      detail = "the value written after the damage read " + reply;
      return Outcome::kLost;
    }
    const int lastCode = last.end();
    if (lastCode != 0) return endOf(lastCode, logs / "last");
    if (outside(attachtest::readAll(logs / "last"))) return Outcome::kOutside;
    if (ShmContext::segmentHoldsStore(ShmContext::segmentName(store.str().c_str())))
      return Outcome::kUnsaved;
    detail = said;
    return announced ? Outcome::kDropped : Outcome::kTakenOver;
  }

  TempFolder logs{"dmgl"};
  TempFolder dir{"dmg"};
  StorePath store;
  // What the first session read, as a store dropped and loaded from its
  // files gives it; what the next process read.
  Readings saved, got;
  const Readings *latest;
};

// The ranges less the bytes of the parts; both sorted, the parts apart.
std::vector<ShmHeap::Range> without(const std::vector<ShmHeap::Range> &ranges,
                                    const std::vector<ShmHeap::Range> &parts) {
  std::vector<ShmHeap::Range> left;
  for (ShmHeap::Range r : ranges) {
    for (const auto &p : parts) {
      if (p.second <= r.first || p.first >= r.second) continue;
      if (p.first > r.first) left.emplace_back(r.first, p.first);
      r.first = std::min(p.second, r.second);
    }
    if (r.first < r.second) left.push_back(r);
  }
  return left;
}

// K bytes of the seed, each inside a block the heap handed out, none in the
// parts left out.
std::vector<Change> seededChanges(unsigned seed, const std::string &segment,
                                  const std::vector<ShmHeap::Range> &leftOut) {
  std::mt19937 random(seed);
  const std::vector<ShmHeap::Range> used = without(handedOut(segment), leftOut);
  std::uint64_t total = 0;
  for (const auto &r : used) total += r.second - r.first;
  std::vector<Change> changes;
  if (total == 0) return changes;
  const int count = 1 << (seed % 3);
  for (int i = 0; i < count; ++i) {
    std::uint64_t pick = random() % total;
    for (const auto &r : used) {
      if (pick < r.second - r.first) {
        changes.push_back({static_cast<std::uint32_t>(r.first + pick),
                           static_cast<unsigned char>(1 + random() % 255)});
        break;
      }
      pick -= r.second - r.first;
    }
  }
  return changes;
}

// A byte of a part of the store, named as the layout names it, changed by xor.
struct PartChange {
  const char *part;
  std::uint32_t at;
  unsigned char mask;
};

// Changes that did harm, found by the sweep or by asking what it could not
// reach, each with the reason the next opener gives for dropping the segment
// (null: taken over, with every value).
struct Reproducer {
  const char *what;
  PartChange change;
  const char *refusal;
};

const Reproducer kReproducers[] = {
    // The last owner to go deletes what the count block names.
    {"a count block naming an object outside the segment",
     {"serie 32769 count", 15, 12},
     "its count block owns another object"},
    {"a kind's list holding a sub-kind series through a count block outside the segment",
     {"kindSubSeries buffer 257", 15, 12},
     "a kind's sub series with a count block of its own"},
    // Blocks are read and written through the paths the segment holds.
    {"a series path whose save the reader would refuse",
     {"serie 32771 path text", 7, 159},
     "a series path other than its folder"},
    {"a series path pointing one byte on",
     {"serie 257 path", 1, 62},
     "a series path other than its folder"},
    {"a block file name outside the store folder",
     {"serie 32771 block 1966080 fileName text", 4, 114},
     "a block file name other than its own"},
    {"a block file name in another series' folder",
     {"serie 32771 block 1966080 fileName text", 26, 14},
     "a block file name other than its own"},
    // Registrations: what the last save holds shows what they were.
    {"a shift", {"serie 258 shift", 1, 226}, "shifted otherwise"},
    {"a kind name still in order",
     {"kindIds node K", 48, 'K' ^ 'B'},
     "a kind name of the saved store"},
    {"a kind name made NUL", {"kindIds node K", 48, 'K'}, "a name with a NUL"},
    // Bytes no store writes, whose load as their type is undefined.
    {"a node colour neither red nor black",
     {"kindSeries node 258", 3, 86},
     "kind series: its colours are wrong"},
    {"a changed mark neither true nor false",
     {"serie 32771 block 1966080 changed", 0, 158},
     "a block marked neither changed nor unchanged"},
    // Nothing in the segment but these tells.
    {"more users than attachments: the last release would never save",
     {"manager users", 0, 4},
     "attachments and users differ"},
    {"a changed block marked unchanged: its values would never be written",
     {"serie 32771 block 1966080 changed", 0, 1},
     nullptr},
    {"an attachment of another pid namespace, which cannot be judged gone",
     {"attachments node 0", 34, 162},
     nullptr},
};

TEST(LeftOverDamageTest, EachHarmfulChangeFoundIsDroppedSayingWhyOrTakenOverWhole) {
  for (const Reproducer &r : kReproducers) {
    SCOPED_TRACE(r.what);
    LeftOverDamage trial;
    trial.leave();
    if (::testing::Test::HasFatalFailure()) return;
    const std::uint32_t part = trial.partOffset(r.change.part);
    ASSERT_NE(part, 0u) << r.change.part;
    trial.damage({{part + r.change.at, r.change.mask}});
    std::string detail;
    const Outcome o = trial.after(detail);
    const Outcome wanted = r.refusal != nullptr ? Outcome::kDropped : Outcome::kTakenOver;
    EXPECT_STREQ(kOutcomeNames[static_cast<int>(o)], kOutcomeNames[static_cast<int>(wanted)])
        << detail;
    if (r.refusal != nullptr) {
      EXPECT_NE(detail.find(r.refusal), std::string::npos) << detail;
    }
  }
}

TEST(LeftOverDamageTest, SeededByteChangesAreTakenOverOrDroppedAndTheStoreOpensAgain) {
  int counts[static_cast<int>(Outcome::kCount)] = {};
  const bool wide = std::getenv("TARN_DAMAGE_SWEEP") != nullptr;
  const int n = test::sweepSize("TARN_DAMAGE_SWEEP", 30);
  for (int seed = 1; seed <= n; ++seed) {
    LeftOverDamage trial;
    trial.leave();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string segment = trial.segment();
    const std::vector<Change> changes =
        seededChanges(seed, segment, trial.parts("pendingTimes buffer"));
    trial.damage(changes);
    std::string detail;
    const Outcome o = trial.after(detail);
    ++counts[static_cast<int>(o)];
    std::ostringstream what;
    for (const Change &c : changes)
      what << " " << c.offset << "^" << int(c.mask) << " (" << trial.partAt(c.offset, segment)
           << ")";
    if (wide)
      std::printf("seed %d:%s: %s%s%s\n", seed, what.str().c_str(),
                  kOutcomeNames[static_cast<int>(o)], detail.empty() ? "" : ": ",
                  detail.substr(0, 300).c_str());
    EXPECT_FALSE(bad(o)) << "seed " << seed << ":" << what.str() << ": "
                         << kOutcomeNames[static_cast<int>(o)] << ": " << detail;
  }
  std::printf("left-over damage: %d seeds:", n);
  for (int i = 0; i < static_cast<int>(Outcome::kCount); ++i)
    std::printf(" %d %s%s", counts[i], kOutcomeNames[i],
                i + 1 < static_cast<int>(Outcome::kCount) ? "," : "\n");
}

}  // namespace
}  // namespace tarn
