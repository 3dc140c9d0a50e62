#include "store/Serie.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/files.h"
#include "store/Report.h"
#include "store/StoreChange.h"
#include "store/StorePlace.h"

namespace tarn {

namespace {

std::int64_t shifted(const Time &time, const Time &shift) {
  std::int64_t t;
  if (__builtin_add_overflow(time.value, shift.value, &t))
    throw std::out_of_range("time plus shift out of range");
  return t;
}

// Shifted times below 0 have no slot: the slot of the truncating division
// would be negative and land before the block.
[[noreturn]] void refuseNegative() {
  throw std::out_of_range("time before 1970-01-01 00:00:00 UTC after shift");
}

}  // namespace

std::int64_t Serie::blockSpan(const Time &delta) {
  std::int64_t s;
  if (delta.value <= 0 || __builtin_mul_overflow(delta.value, std::int64_t{kBlockSlots}, &s))
    throw std::out_of_range("series delta out of range");
  return s;
}

std::string Serie::blockFileName(const Time &blockStart) {
  if (blockStart.value < 0 || blockStart.value > kLastBlockStart)
    throw std::out_of_range("block start outside the named range");
  const std::time_t t = static_cast<std::time_t>(blockStart.value);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) throw std::out_of_range("block start outside the calendar");
  char name[64];
  if (std::strftime(name, sizeof name, "%Y_%m_%d_%H_%M_%S.ser", &tm) == 0)
    throw std::out_of_range("block start outside the calendar");
  return name;
}

Serie::Serie() {}

Serie::Serie(const ShmPath &path, const Time &delta, const Time &shift)
    : path(path), delta(delta), shift(shift), span(blockSpan(delta)), firstBlock(-1) {}

Serie::~Serie() {
  lastBlock = nullptr;
  recentBlocks.clear();
  blocks.clear();
}

void Serie::setValue(const StorePlace &place, const Time &time, double value) {
  const std::int64_t t = shifted(time, shift);
  if (t < 0) refuseNegative();
  std::int32_t slot;
  SerieBlock &block = useBlock(place, t, slot);
  block.values[slot] = value;
  block.changed = true;
}

bool Serie::hasValue(const StorePlace &place, const Time &time) {
  const std::int64_t t = shifted(time, shift);
  if (t < 0) return false;
  std::int32_t slot;
  return useBlock(place, t, slot).values[slot] >= 0.0;
}

std::int32_t Serie::getValues(const StorePlace &place, const Time &from, const Time &step,
                              std::int32_t count, double *out, bool makeBlocks) {
  if (step.value <= 0) throw std::invalid_argument("delta must be > 0 (whole seconds)");
  if (count < 0) throw std::invalid_argument("count must be >= 0");
  if (count == 0) return 0;
  const std::int64_t first = shifted(from, shift);
  // The whole run must be representable before any block is used.
  std::int64_t offset, last;
  if (__builtin_mul_overflow(std::int64_t{count - 1}, step.value, &offset) ||
      __builtin_add_overflow(first, offset, &last))
    throw std::out_of_range("read range out of range");
  (void)last;

  // Value k is the slot holding the shifted time first + k * step.
  std::int32_t k = 0;
  if (first < 0) {
    // Before 0 there is nothing: those values are empty and use no block.
    const std::int64_t before = (-(first + 1)) / step.value + 1;
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(before, count));
    std::fill(out, out + n, EMPTY_VALUE);
    k = n;
  }
  while (k < count) {
    const std::int64_t t = first + k * step.value;
    const std::int64_t start = blockStartOf(t);
    // Values of this run still inside the block: those k' >= 0 with
    // (t - start) + k' * step < span.
    const std::int64_t rest = span - (t - start);
    const std::int64_t inBlock = (rest - 1) / step.value + 1;
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(inBlock, count - k));
    // A block neither held nor on disk reads empty, and is not made for it.
    if ((start != lastStart.value || !lastBlock) && blocks.find(start) == blocks.end()) {
      if (!mayHaveFile(place, start)) {
        noteUse(t, start);
        std::fill(out + k, out + k + n, EMPTY_VALUE);
        k += n;
        continue;
      }
      if (!makeBlocks) {
        noteUse(t, start);
        SerieBlock::readFileSlots(blockFile(place, start),
                                  static_cast<std::size_t>((t - start) / delta.value),
                                  static_cast<std::size_t>(step.value / delta.value),
                                  static_cast<std::size_t>(n), out + k);
        k += n;
        continue;
      }
    }
    std::int32_t slot;
    const SerieBlock &block = useBlock(place, t, slot);
    const double *slots = block.values.data();
    if (step.value == delta.value) {
      std::memcpy(out + k, slots + slot, sizeof(double) * static_cast<std::size_t>(n));
    } else {
      const std::int64_t base = t - start;
      for (std::int32_t i = 0; i < n; ++i)
        out[k + i] = slots[(base + i * step.value) / delta.value];
    }
    k += n;
  }
  return count;
}

SerieBlockPtr Serie::getBlock(const StorePlace &place, const Time &shiftedTime,
                              std::int32_t &slot) {
  return heldBlock(place, shiftedTime, slot)->second;
}

SerieBlock &Serie::useBlock(const StorePlace &place, const Time &shiftedTime, std::int32_t &slot) {
  const std::int64_t t = shiftedTime.value;
  const std::int64_t start = blockStartOf(t);
  if (start == lastStart.value && lastBlock) {
    // Already at the front of the recency list: nothing to move or drop.
    noteUse(t, start);
    slot = static_cast<std::int32_t>((t - start) / delta.value);
    return *lastBlock;
  }
  return *heldBlock(place, shiftedTime, slot)->second;
}

std::int64_t Serie::blockStartOf(std::int64_t t) const {
  if (t < 0) refuseNegative();
  if (span <= 0 || delta.value <= 0) throw std::logic_error("series without delta");
  const std::int64_t start = (t / span) * span;
  if (start > kLastBlockStart)
    throw std::out_of_range("block start beyond 3001-01-01 20:59:59 UTC");
  return start;
}

void Serie::noteUse(std::int64_t t, std::int64_t start) {
  if (firstBlock.value == -1 || t < firstBlock.value) firstBlock = start;
}

// The file name is built in process memory: a read allocates nothing in the
// segment for a block it does not make.
bool Serie::mayHaveFile(const StorePlace &place, std::int64_t start) {
  if (path.empty() || absentBlocks.has(start)) return false;
  if (pathExists(blockFile(place, start))) return true;
  absentBlocks.add(start);
  return false;
}

// The map's handle is enough to keep the block: the one just used stands at
// the front of the recency list, so touchBlock never drops it.
Serie::BlockMap::iterator Serie::heldBlock(const StorePlace &place, const Time &shiftedTime,
                                           std::int32_t &slot) {
  const std::int64_t t = shiftedTime.value;
  const std::int64_t start = blockStartOf(t);
  auto held = blocks.find(start);
  if (held == blocks.end()) {
    // Its place in the recency list first: should the block then fail, the
    // place goes again and nothing has changed.
    changeList(recentBlocks, [&](RecentList &list) { list.push_front(start); });
    try {
      createBlock(place, start);
    } catch (...) {
      changeList(recentBlocks, [](RecentList &list) { list.pop_front(); });
      throw;
    }
    held = blocks.find(start);
  }
  noteUse(t, start);
  slot = static_cast<std::int32_t>((t - start) / delta.value);
  touchBlock(place, start);
  lastBlock = held->second.get();
  lastStart = start;
  return held;
}

SerieBlockPtr Serie::createBlock(const StorePlace &place, const Time &blockStart) {
  const std::string file = blockFile(place, blockStart.value);
  SerieBlockPtr block = makeShmShared(new SerieBlock(ShmPath(file.c_str())));
  if (blockStart.value == lastStart.value) lastBlock = nullptr;
  // Made with its handle before it is linked: a handle assigned in place
  // is two stores.
  const auto made = insertEntry(blocks, blockStart, block);
  if (!made.second) made.first->second = block;
  // Only once it is held: should the block fail, the store is as before.
  absentBlocks.forget(blockStart.value);
  return block;
}

void Serie::touchBlock(const StorePlace &place, const Time &blockStart) {
  const auto found = std::find(recentBlocks.begin(), recentBlocks.end(), blockStart.value);
  if (found != recentBlocks.end()) {
    if (found != recentBlocks.begin())
      changeList(recentBlocks, [&](RecentList &list) { list.splice(list.begin(), list, found); });
  } else {
    changeList(recentBlocks, [&](RecentList &list) { list.push_front(blockStart); });
  }
  while (recentBlocks.size() > kHeldBlocks) {
    // A block leaves memory only once its file is safely in place; one that
    // cannot be written stays, over the count, until a later write succeeds.
    const Time victim = recentBlocks.back();
    const auto held = blocks.find(victim);
    if (held != blocks.end()) {
      try {
        held->second->writeFile(blockFile(place, victim.value));
      } catch (const std::exception &e) {
        report(std::string("block kept in memory: ") + e.what());
        break;
      }
      if (held->second.get() == lastBlock) lastBlock = nullptr;
      eraseEntry(blocks, held);
    }
    changeList(recentBlocks, [](RecentList &list) { list.pop_back(); });
  }
}

bool Serie::hasSlot(std::int64_t t) const {
  std::int64_t shifted;
  if (__builtin_add_overflow(t, shift.value, &shifted) || shifted < 0) return false;
  return span <= 0 || (shifted / span) * span <= kLastBlockStart;
}

void Serie::readSlots(const StorePlace &place, std::int64_t from, std::int64_t step,
                      std::uint32_t count, double *out, bool makeBlocks) {
  std::uint32_t named = count;
  std::int64_t shifted, end, left;
  if (step > 0 && span > 0 && !__builtin_add_overflow(from, shift.value, &shifted) &&
      !__builtin_mul_overflow(kLastBlockStart / span + 1, span, &end) &&
      !__builtin_sub_overflow(end, shifted, &left)) {
    const std::int64_t fit = left <= 0 ? 0 : (left - 1) / step + 1;
    if (fit < static_cast<std::int64_t>(count)) named = static_cast<std::uint32_t>(fit);
  }
  getValues(place, from, step, static_cast<std::int32_t>(named), out, makeBlocks);
  std::fill(out + named, out + count, EMPTY_VALUE);
}

bool Serie::inOneBlock(std::int64_t from, std::int64_t to, std::int64_t step) const {
  std::int64_t first, lastTime, last;
  if (step != delta.value || span <= 0 || to <= from ||
      __builtin_add_overflow(from, shift.value, &first) || first < 0 ||
      __builtin_sub_overflow(to, step, &lastTime) ||
      __builtin_add_overflow(lastTime, shift.value, &last)) {
    return false;
  }
  const std::int64_t start = (first / span) * span;
  return last - start < span && start <= kLastBlockStart;
}

bool Serie::slotsEnd(std::int64_t from, std::int64_t step, std::uint32_t count, std::int64_t &end) {
  std::int64_t reach;
  return !__builtin_mul_overflow(static_cast<std::int64_t>(count), step, &reach) &&
         !__builtin_add_overflow(from, reach, &end);
}

const double *Serie::windowSlots(const StorePlace &place, std::int64_t from, std::int64_t step,
                                 std::uint32_t count, double *copy, bool makeBlocks) {
  std::int64_t end;
  if (slotsEnd(from, step, count, end) && inOneBlock(from, end, step) &&
      (makeBlocks || holdsBlockAt(from))) {
    std::int32_t slot;
    return useBlock(place, from + shift.value, slot).values.data() + slot;
  }
  readSlots(place, from, step, count, copy, makeBlocks);
  return copy;
}

bool Serie::holdsBlockAt(std::int64_t t) const {
  std::int64_t shifted;
  if (span <= 0 || __builtin_add_overflow(t, shift.value, &shifted) || shifted < 0) return false;
  return blocks.count((shifted / span) * span) != 0;
}

void Serie::writeBlocks(const StorePlace &place) {
  for (auto &held : blocks) held.second->writeFile(blockFile(place, held.first.value));
}

bool Serie::writeSomeBlocks(const StorePlace &place, std::size_t &budget) {
  for (auto &held : blocks) {
    if (!held.second->changed) continue;
    if (budget == 0) return false;
    held.second->writeFile(blockFile(place, held.first.value));
    --budget;
  }
  return true;
}

bool Serie::releaseOldestBlock(const StorePlace &place) {
  for (auto it = recentBlocks.end(); it != recentBlocks.begin();) {
    --it;
    const auto held = blocks.find(*it);
    if (held == blocks.end()) {
      changeList(recentBlocks, [&](RecentList &list) { list.erase(it); });
      return true;
    }
    SerieBlock &block = *held->second;
    // A block without file keeps its values only in memory.
    if (block.changed && path.empty()) continue;
    try {
      block.writeFile(blockFile(place, held->first.value));
    } catch (const std::exception &e) {
      report(std::string("block kept in memory: ") + e.what());
      continue;
    }
    if (&block == lastBlock) lastBlock = nullptr;
    eraseEntry(blocks, held);
    changeList(recentBlocks, [&](RecentList &list) { list.erase(it); });
    return true;
  }
  return false;
}

std::string Serie::blockFile(const StorePlace &place, std::int64_t start) const {
  return path.empty() ? std::string() : (filesFolder(place) / blockFileName(start)).string();
}

boost::filesystem::path Serie::filesFolder(const StorePlace &place) const {
  const boost::filesystem::path held = path.toBoost();
  // A series of no store (a test's own) is where its path says.
  if (place.folder().empty()) return held;
  const std::string id = held.filename().string();
  const boost::filesystem::path built = place.seriesFolder(id);
  const bool digits =
      !id.empty() && id.size() <= 10 &&
      std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || built != held)
    throw FileError("series path \"" + held.string() +
                        "\" is not a series folder of the store at \"" + place.folder() +
                        "\"; nothing is read or written there",
                    EINVAL);
  return built;
}

}  // namespace tarn
