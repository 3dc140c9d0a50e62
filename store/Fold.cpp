// Folding of the values written to a kind's sub-kinds into the kind's series.
// The order of reads, writes and additions is the store's contract: results
// must come out bit for bit the same everywhere, so nothing here reorders the
// arithmetic of a window; speed comes from not copying, not allocating for
// every window, and from summing the windows of a run side by side.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "store/Manager.h"

namespace tarn {
namespace {

// The sums of a window over the slots where both series hold a value, taken
// slot after slot in the window's order.
struct WindowSums {
  double kind = 0.0;
  double subKind = 0.0;
  std::uint32_t count = 0;

  void add(double subKindValue, double kindValue) {
    kind += kindValue;
    subKind += subKindValue;
    ++count;
  }
  double offset() const { return count == 0 ? 0.0 : (kind - subKind) / count; }
};

bool holdBoth(const double *subKind, const double *kind, std::size_t i) {
  const double empty = EMPTY_VALUE;
  return subKind[i] != empty && kind[i] != empty;
}

// Adds the slots [from, to) of a window to its sums, in order.
void addSlots(const double *subKind, const double *kind, std::size_t from, std::size_t to,
              WindowSums &sums) {
  WindowSums s = sums;
  for (std::size_t i = from; i < to; ++i) {
    if (holdBoth(subKind, kind, i)) s.add(subKind[i], kind[i]);
  }
  sums = s;
}

// Two lanes of doubles; each lane adds exactly as a lone double does.
using Pair = double __attribute__((vector_size(16)));

Pair pairAt(const double *p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The windows of one sub-kind in one run. A run of L times reads a window of
// 20 x L slots around each time, and the windows of neighbouring times are the
// same slots shifted by one. While the run folds, only the kind's slots of the
// run's own times change, so the sums of every window over its slots before
// the run can all be taken when the sub-kind's first window is read: eight
// windows side by side, each lane still adding its own window's slots in the
// window's order. At its turn each window goes on from those sums over the
// run's slots as they then stand, and over the slots after the run, which the
// run does not change either. This holds only while no block of either series
// can leave memory during the run, that is when all the run's windows lie in
// one block of each series, where they are read in place.
class RunWindows {
 public:
  static constexpr std::size_t kLanes = 8;

  void forget() { ready_ = false; }
  bool ready() const { return ready_; }

  // Summing ahead pays when the sub-kind, whose window `first` of a run of
  // `length` lies at subKind, holds values at several of the run's times from
  // there on: only those windows are read.
  static bool pays(const double *subKind, std::size_t first, std::size_t length) {
    const double empty = EMPTY_VALUE;
    std::size_t values = 0;
    for (std::size_t j = first; j < length && values < 4; ++j) {
      values += subKind[10 * length + (j - first)] != empty;
    }
    return values >= 4;
  }

  // Window `first` of a run of `length` times lies at subKind and kind.
  void prepare(std::size_t first, std::size_t length, const double *subKind, const double *kind) {
    first_ = first;
    length_ = length;
    subKind_ = subKind;
    kind_ = kind;
    runStart_ = 10 * length - first;

    // gapAt_[p]: the first slot from p on before the run where a series is empty.
    gapAt_.resize(runStart_);
    std::size_t gap = runStart_;
    for (std::size_t p = runStart_; p-- > 0;) {
      if (!holdBoth(subKind, kind, p)) gap = p;
      gapAt_[p] = static_cast<std::uint32_t>(gap);
    }
    before_.assign(length - first, WindowSums());
    for (std::size_t group = 0; group < before_.size(); group += kLanes) sumBefore(group);

    after_.clear();
    const std::size_t end = (length - 1 - first) + 20 * length;
    for (std::size_t p = runStart_ + length; p < end; ++p) {
      if (holdBoth(subKind, kind, p)) after_.push_back(static_cast<std::uint32_t>(p));
    }
    ready_ = true;
  }

  // The offset of window `index` of the run, read at subKind and kind; false
  // when it is not the window prepared there.
  bool offset(std::size_t index, const double *subKind, const double *kind, double &out) const {
    if (!ready_ || index < first_ || index >= length_) return false;
    const std::size_t w = index - first_;
    if (subKind != subKind_ + w || kind != kind_ + w) return false;
    WindowSums sums = before_[w];
    addSlots(subKind_, kind_, runStart_, runStart_ + length_, sums);
    const std::size_t end = w + 20 * length_;
    for (const std::uint32_t p : after_) {
      if (p >= end) break;
      sums.add(subKind_[p], kind_[p]);
    }
    out = sums.offset();
    return true;
  }

 private:
  // Sums the windows group.. (up to kLanes of them) over their slots before the
  // run. Lane d starts at slot group + d; every lane ends at the run's start.
  void sumBefore(std::size_t group) {
    const double *const a = subKind_ + group;
    const double *const b = kind_ + group;
    // Steps that every lane takes (runStart_ - group > 9 x length >= kLanes).
    const std::size_t common = runStart_ - group - (kLanes - 1);
    double kind[kLanes] = {}, subKind[kLanes] = {};
    std::uint32_t count[kLanes] = {};
    std::size_t i = 0;
    while (i < common) {
      // Steps whose lanes all lie before the next gap add without a test.
      const std::size_t gap = gapAt_[group + i] - group;
      const std::size_t stop = std::min(common, gap >= kLanes ? gap - (kLanes - 1) : 0);
      if (stop > i) {
        addLanes(a, b, i, stop, subKind, kind);
        for (std::uint32_t &c : count) c += static_cast<std::uint32_t>(stop - i);
        i = stop;
        continue;
      }
      for (std::size_t d = 0; d < kLanes; ++d) {
        if (holdBoth(a, b, i + d)) {
          kind[d] += b[i + d];
          subKind[d] += a[i + d];
          ++count[d];
        }
      }
      ++i;
    }
    const std::size_t lanes = std::min(kLanes, before_.size() - group);
    for (std::size_t d = 0; d < lanes; ++d) {
      WindowSums sums{kind[d], subKind[d], count[d]};
      addSlots(subKind_, kind_, group + d + common, runStart_, sums);
      before_[group + d] = sums;
    }
  }

  // Steps [from, to) of all lanes, every slot holding values in both series.
  static void addLanes(const double *a, const double *b, std::size_t from, std::size_t to,
                       double *subKind, double *kind) {
    Pair k0 = pairAt(kind), k1 = pairAt(kind + 2), k2 = pairAt(kind + 4), k3 = pairAt(kind + 6);
    Pair s0 = pairAt(subKind), s1 = pairAt(subKind + 2), s2 = pairAt(subKind + 4),
         s3 = pairAt(subKind + 6);
    for (std::size_t i = from; i < to; ++i) {
      k0 += pairAt(b + i);
      k1 += pairAt(b + i + 2);
      k2 += pairAt(b + i + 4);
      k3 += pairAt(b + i + 6);
      s0 += pairAt(a + i);
      s1 += pairAt(a + i + 2);
      s2 += pairAt(a + i + 4);
      s3 += pairAt(a + i + 6);
    }
    std::memcpy(kind, &k0, sizeof k0);
    std::memcpy(kind + 2, &k1, sizeof k1);
    std::memcpy(kind + 4, &k2, sizeof k2);
    std::memcpy(kind + 6, &k3, sizeof k3);
    std::memcpy(subKind, &s0, sizeof s0);
    std::memcpy(subKind + 2, &s1, sizeof s1);
    std::memcpy(subKind + 4, &s2, sizeof s2);
    std::memcpy(subKind + 6, &s3, sizeof s3);
  }

  bool ready_ = false;
  std::size_t first_ = 0;
  std::size_t length_ = 0;
  const double *subKind_ = nullptr;  // window first_ of the sub-kind, in place
  const double *kind_ = nullptr;     // and of the kind
  std::size_t runStart_ = 0;         // the run's first slot, counted from there
  std::vector<WindowSums> before_;   // per window from first_ on
  std::vector<std::uint32_t> gapAt_;
  std::vector<std::uint32_t> after_;  // slots after the run where both hold values
};

// Buffers of one fold, made once per fold rather than once per window. The
// thread's pointer to them is a plain one: a thread_local with a destructor
// would keep a shared library that folded from ever being unloaded.
struct FoldBuffers {
  std::vector<double> subKind;
  std::vector<double> kind;
  std::vector<char> keep;
  std::vector<RunWindows> runs;  // per sub-kind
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

// True when the slots of the times from `from` up to, not including, `to`
// (one every delta) lie in one block that can be named, so that readSlots
// would take them with a single use of that block.
bool inOneBlock(const Serie &series, std::int64_t from, std::int64_t to, std::int64_t delta) {
  std::int64_t first, lastTime, last;
  if (delta != series.delta.value || series.span <= 0 || to <= from ||
      __builtin_add_overflow(from, series.shift.value, &first) || first < 0 ||
      __builtin_sub_overflow(to, delta, &lastTime) ||
      __builtin_add_overflow(lastTime, series.shift.value, &last)) {
    return false;
  }
  const std::int64_t start = (first / series.span) * series.span;
  return last - start < series.span && start <= Serie::kLastBlockStart;
}

// The end in time of count slots from `from`, one every delta; false when it
// leaves 64 bits.
bool slotsEnd(std::int64_t from, std::int64_t delta, std::uint32_t count, std::int64_t &end) {
  std::int64_t reach;
  return !__builtin_mul_overflow(static_cast<std::int64_t>(count), delta, &reach) &&
         !__builtin_add_overflow(from, reach, &end);
}

// The count slots of a series from `from` on, as readSlots reads them: in place
// when they lie in one block, as nearly all windows do, otherwise copied into
// `copy`, which must have room for them. Either way the series uses exactly
// the blocks readSlots would, in the same order. Slots in place stay valid
// until the series uses four other blocks.
const double *windowSlots(Serie &series, std::int64_t from, std::int64_t delta, std::uint32_t count,
                          double *copy) {
  std::int64_t end;
  if (slotsEnd(from, delta, count, end) && inOneBlock(series, from, end, delta)) {
    std::int32_t slot;
    return series.useBlock(from + series.shift.value, slot).values.data() + slot;
  }
  readSlots(series, from, delta, count, copy);
  return copy;
}

// The window [from, to) of both series, as offsetAvg reads it.
struct Window {
  const double *subKind = nullptr;
  const double *kind = nullptr;
  std::uint32_t size = 0;
  bool inPlace = false;
};

Window readWindow(Serie &subSerie, Serie &series, std::int64_t from, std::int64_t to,
                  std::int64_t delta, FoldBuffers &buffers) {
  Window w;
  w.size = static_cast<std::uint32_t>((to - from) / delta);
  if (w.size == 0) return w;
  std::int64_t end;
  w.inPlace = slotsEnd(from, delta, w.size, end) && inOneBlock(subSerie, from, end, delta) &&
              inOneBlock(series, from, end, delta);
  if (!w.inPlace && buffers.subKind.size() < w.size) {
    buffers.subKind.resize(w.size);
    buffers.kind.resize(w.size);
  }
  w.subKind = windowSlots(subSerie, from, delta, w.size, buffers.subKind.data());
  w.kind = windowSlots(series, from, delta, w.size, buffers.kind.data());
  return w;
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
                      const SeriePtr &series) {
  const double empty = EMPTY_VALUE;
  const std::int64_t length = last - first;
  std::int64_t halfWidth, width;
  if (__builtin_mul_overflow(length, delta.value, &halfWidth) ||
      __builtin_mul_overflow(halfWidth, std::int64_t{10}, &halfWidth) ||
      __builtin_mul_overflow(halfWidth, std::int64_t{2}, &width)) {
    throw std::overflow_error("fold window out of range");
  }
  // Outside a fold (a direct call) the buffers are this call's own.
  FoldBuffers local;
  FoldBuffers &buffers = t_foldBuffers ? *t_foldBuffers : local;
  if (buffers.runs.size() < subSeries.size()) buffers.runs.resize(subSeries.size());
  for (RunWindows &run : buffers.runs) run.forget();
  // Where the run's last window ends; without one, no window is summed ahead.
  std::int64_t runEnd = 0;
  const bool ahead = length >= 4 && !__builtin_add_overflow((last - 1)->value, halfWidth, &runEnd);

  for (auto t = first; t != last; ++t) {
    const std::size_t index = static_cast<std::size_t>(t - first);
    std::int64_t from, to;
    if (__builtin_sub_overflow(t->value, halfWidth, &from) ||
        __builtin_add_overflow(t->value, halfWidth, &to)) {
      throw std::overflow_error("fold window out of range");
    }
    for (std::size_t s = 0; s < subSeries.size(); ++s) {
      Serie *const subSerie = subSeries[s].get();
      if (!subSerie) continue;
      double copy;
      const double value = *windowSlots(*subSerie, t->value, delta.value, 1, &copy);
      if (value == empty) continue;

      // offsetAvg, with the run's windows summed ahead where they can be.
      const Window w = readWindow(*subSerie, *series, from, to, delta.value, buffers);
      RunWindows &run = buffers.runs[s];
      if (!run.ready() && ahead && w.inPlace &&
          RunWindows::pays(w.subKind, index, static_cast<std::size_t>(length)) &&
          inOneBlock(*subSerie, from, runEnd, delta.value) &&
          inOneBlock(*series, from, runEnd, delta.value)) {
        run.prepare(index, static_cast<std::size_t>(length), w.subKind, w.kind);
      }
      double offset;
      if (!run.offset(index, w.subKind, w.kind, offset)) {
        WindowSums sums;
        addSlots(w.subKind, w.kind, 0, w.size, sums);
        offset = sums.offset();
      }
      series->setValue(*t, offset + value);
    }
  }
}

double Manager::offsetAvg(const Time &from, const Time &to, const SeriePtr &subSerie,
                          const SeriePtr &series) {
  // Outside a fold (a direct call) the buffers are this call's own.
  FoldBuffers local;
  FoldBuffers &buffers = t_foldBuffers ? *t_foldBuffers : local;
  const Window w = readWindow(*subSerie, *series, from.value, to.value, delta.value, buffers);
  WindowSums sums;
  addSlots(w.subKind, w.kind, 0, w.size, sums);
  return sums.offset();
}

}  // namespace tarn
