// Folding of the values written to a kind's sub-kinds into the kind's series.
// The order of reads, writes and additions is the store's contract: results
// must come out bit for bit the same everywhere, so nothing here reorders the
// arithmetic; speed comes only from not allocating for every window.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "store/Manager.h"

namespace tarn {
namespace {

// Buffers of one fold, made once per fold rather than once per window. The
// thread's pointer to them is a plain one: a thread_local with a destructor
// would keep a shared library that folded from ever being unloaded.
struct FoldBuffers {
  std::vector<double> subKind;
  std::vector<double> kind;
  std::vector<char> keep;
};

thread_local FoldBuffers *t_foldBuffers = nullptr;

class FoldBuffersInUse {
 public:
  FoldBuffersInUse() : saved_(t_foldBuffers) { t_foldBuffers = &own_; }
  ~FoldBuffersInUse() { t_foldBuffers = saved_; }
  FoldBuffersInUse(const FoldBuffersInUse &) = delete;
  FoldBuffersInUse &operator=(const FoldBuffersInUse &) = delete;
  FoldBuffers &buffers() { return own_; }

 private:
  FoldBuffers own_;
  FoldBuffers *saved_;
};

// True when the kind's series has a slot at t that a fold could write: a time
// that lands before 0 after the kind's shift, or in a block beyond the last
// one that can be named, is refused by every write, so such a time is dropped
// like one that already holds a value instead of failing every later fold.
bool hasSlot(const Serie &series, std::int64_t t) {
  std::int64_t shifted;
  if (__builtin_add_overflow(t, series.shift.value, &shifted) || shifted < 0) return false;
  return series.span <= 0 || (shifted / series.span) * series.span <= Serie::kLastBlockStart;
}

// Reads count slots of a series from `from`, one every delta, as a fold reads
// a window. Slots in blocks beyond the last one that can be named read as
// empty, as those before 0 do: windows of the last slots that can be written
// reach past them, and reading them would fail the fold for good.
void readSlots(Serie &series, std::int64_t from, std::int64_t delta, std::uint32_t count,
               double *out) {
  std::uint32_t named = count;
  std::int64_t shifted, end, left;
  if (delta > 0 && series.span > 0 && !__builtin_add_overflow(from, series.shift.value, &shifted) &&
      !__builtin_mul_overflow(Serie::kLastBlockStart / series.span + 1, series.span, &end) &&
      !__builtin_sub_overflow(end, shifted, &left)) {
    const std::int64_t fit = left <= 0 ? 0 : (left - 1) / delta + 1;
    if (fit < static_cast<std::int64_t>(count)) named = static_cast<std::uint32_t>(fit);
  }
  series.getValues(from, delta, static_cast<std::int32_t>(named), out);
  std::fill(out + named, out + count, EMPTY_VALUE);
}

bool followsByDelta(std::int64_t before, std::int64_t t, std::int64_t delta) {
  std::int64_t next;
  return !__builtin_add_overflow(before, delta, &next) && next == t;
}

}  // namespace

void Manager::foldPending(const Kind &kind, SeriePtr series) {
  const auto pending = pendingTimes.find(kind);
  if (pending == pendingTimes.end()) return;
  if (!series.get()) {
    // The maps disagree (a damaged "manager.ser"): there is no series to fold
    // into, and none can appear later for this kind, so the times are dropped.
    pendingTimes.erase(pending);
    return;
  }
  TimeVector &times = pending->second;
  std::sort(times.begin(), times.end(),
            [](const Time &a, const Time &b) { return a.value < b.value; });

  // Every time is tested, in order, before any is removed, so a test that
  // fails leaves the sorted times whole for the next fold.
  FoldBuffersInUse inUse;
  std::vector<char> &keep = inUse.buffers().keep;
  keep.assign(times.size(), 0);
  for (std::size_t i = 0; i < times.size(); ++i) {
    keep[i] = hasSlot(*series, times[i].value) && !series->hasValue(times[i]);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (keep[i]) times[kept++] = times[i];
  }
  times.erase(times.begin() + static_cast<std::ptrdiff_t>(kept), times.end());

  SerieVector &subSeries = kindSubSeries[kind];
  auto first = times.begin();
  while (first != times.end()) {
    auto last = first + 1;
    while (last != times.end() && followsByDelta((last - 1)->value, last->value, delta.value)) {
      ++last;
    }
    foldRun(subSeries, first, last, series);
    first = last;
  }
  pendingTimes.erase(pending);
}

void Manager::foldRun(SerieVector &subSeries, TimeVector::iterator first, TimeVector::iterator last,
                      SeriePtr series) {
  const double empty = EMPTY_VALUE;
  const std::int64_t length = last - first;
  std::int64_t halfWidth, width;
  if (__builtin_mul_overflow(length, delta.value, &halfWidth) ||
      __builtin_mul_overflow(halfWidth, std::int64_t{10}, &halfWidth) ||
      __builtin_mul_overflow(halfWidth, std::int64_t{2}, &width)) {
    throw std::overflow_error("fold window out of range");
  }
  for (auto t = first; t != last; ++t) {
    std::int64_t from, to;
    if (__builtin_sub_overflow(t->value, halfWidth, &from) ||
        __builtin_add_overflow(t->value, halfWidth, &to)) {
      throw std::overflow_error("fold window out of range");
    }
    for (const SeriePtr &subSerie : subSeries) {
      if (!subSerie.get()) continue;
      double value;
      readSlots(*subSerie, t->value, delta.value, 1, &value);
      if (value == empty) continue;
      const double offset = offsetAvg(from, to, subSerie, series);
      series->setValue(*t, offset + value);
    }
  }
}

double Manager::offsetAvg(const Time &from, const Time &to, SeriePtr subSerie, SeriePtr series) {
  const double empty = EMPTY_VALUE;
  const std::uint32_t n = static_cast<std::uint32_t>((to.value - from.value) / delta.value);
  if (n == 0) return 0.0;
  // Outside a fold (a direct call) the buffers are this call's own.
  FoldBuffers local;
  FoldBuffers &buffers = t_foldBuffers ? *t_foldBuffers : local;
  if (buffers.subKind.size() < n) {
    buffers.subKind.resize(n);
    buffers.kind.resize(n);
  }
  double *const a = buffers.subKind.data();
  double *const b = buffers.kind.data();
  readSlots(*subSerie, from.value, delta.value, n, a);
  readSlots(*series, from.value, delta.value, n, b);

  double kindSum = 0.0;
  double subKindSum = 0.0;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (a[i] != empty && b[i] != empty) {
      kindSum += b[i];
      subKindSum += a[i];
      ++count;
    }
  }
  if (count == 0) return 0.0;
  return (kindSum - subKindSum) / count;
}

}  // namespace tarn
