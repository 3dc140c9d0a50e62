// Folding of the values written to a kind's sub-kinds into the kind's series:
// which pending times fold, the runs they form, and what each time's slot
// receives. The order of reads, writes and additions is the store's contract:
// results must come out bit for bit the same everywhere, so nothing here
// reorders the arithmetic of a window; speed comes from not copying, not
// allocating for every window, and from summing the windows of a run side by
// side (store/WindowSums.h). Windows are read through Serie::windowSlots,
// which does not fail at the edges of time.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "store/Manager.h"
#include "store/StoreChange.h"
#include "store/WindowSums.h"

namespace tarn {
namespace {

// Buffers of one fold, made once per fold rather than once per window. The
// thread's pointer to them is a plain one: a thread_local with a destructor
// would keep a shared library that folded from ever being unloaded.
struct FoldBuffers {
  std::vector<double> subKind;
  std::vector<double> kind;
  std::vector<char> keep;
  std::vector<Time> times;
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

// The window [from, to) of both series, as offsetAvg reads it.
struct Window {
  const double *subKind = nullptr;
  const double *kind = nullptr;
  std::uint32_t size = 0;
  bool inPlace = false;
};

Window readWindow(const StorePlace &place, Serie &subSerie, Serie &series, std::int64_t from,
                  std::int64_t to, std::int64_t delta, FoldBuffers &buffers) {
  Window w;
  w.size = static_cast<std::uint32_t>((to - from) / delta);
  if (w.size == 0) return w;
  std::int64_t end;
  w.inPlace = Serie::slotsEnd(from, delta, w.size, end) && subSerie.inOneBlock(from, end, delta) &&
              subSerie.holdsBlockAt(from) && series.inOneBlock(from, end, delta);
  if (!w.inPlace && buffers.subKind.size() < w.size) {
    buffers.subKind.resize(w.size);
    buffers.kind.resize(w.size);
  }
  // Sub-kinds are read, never made: see Serie::readSlots.
  w.subKind = subSerie.windowSlots(place, from, delta, w.size, buffers.subKind.data(), false);
  w.kind = series.windowSlots(place, from, delta, w.size, buffers.kind.data());
  return w;
}

bool followsByDelta(std::int64_t before, std::int64_t t, std::int64_t delta) {
  std::int64_t next;
  return !__builtin_add_overflow(before, delta, &next) && next == t;
}

}  // namespace

void Manager::foldPending(const StorePlace &place, const Kind &kind, SeriePtr series) {
  const auto pending = pendingTimes.find(kind);
  if (pending == pendingTimes.end()) return;
  if (!series.get()) {
    // The maps disagree (a damaged "manager.ser"): there is no series to fold
    // into, and none can appear later for this kind, so the times are dropped.
    eraseEntry(pendingTimes, pending);
    return;
  }
  // Sorted and sifted in a copy: the pending times in the segment stay as
  // they are until the fold is done and erases them in one change, so a
  // process killed while folding leaves every one of them to fold again.
  FoldBuffersInUse inUse;
  std::vector<Time> &times = inUse.buffers().times;
  times.assign(pending->second.begin(), pending->second.end());
  std::sort(times.begin(), times.end(),
            [](const Time &a, const Time &b) { return a.value < b.value; });

  // A time without a slot in the kind's series is refused by every write: it
  // is dropped like one that already holds a value, instead of failing every
  // later fold.
  std::vector<char> &keep = inUse.buffers().keep;
  keep.assign(times.size(), 0);
  for (std::size_t i = 0; i < times.size(); ++i) {
    keep[i] = series->hasSlot(times[i].value) && !series->hasValue(place, times[i]);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (keep[i]) times[kept++] = times[i];
  }
  times.erase(times.begin() + static_cast<std::ptrdiff_t>(kept), times.end());

  SerieVector &subSeries = insertEntry(kindSubSeries, kind).first->second;
  // The fold reads them all: uses, so that room made for it is taken from
  // series it does not read.
  for (const SeriePtr &subSerie : subSeries)
    if (subSerie) noteUse(*subSerie);
  auto first = times.begin();
  while (first != times.end()) {
    auto last = first + 1;
    while (last != times.end() && followsByDelta((last - 1)->value, last->value, delta.value)) {
      ++last;
    }
    foldRun(place, subSeries, &*first, &*first + (last - first), series);
    first = last;
  }
  eraseEntry(pendingTimes, pending);
}

void Manager::foldRun(const StorePlace &place, SerieVector &subSeries, const Time *first,
                      const Time *last, const SeriePtr &series) {
  const double empty = EMPTY_VALUE;
  const std::int64_t length = last - first;
  std::int64_t halfWidth, width;
  if (__builtin_mul_overflow(length, delta.value, &halfWidth) ||
      __builtin_mul_overflow(halfWidth, kWindowSideSlots, &halfWidth) ||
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
      const double value = *subSerie->windowSlots(place, t->value, delta.value, 1, &copy, false);
      if (value == empty) continue;

      // offsetAvg, with the run's windows summed ahead where they can be.
      const Window w = readWindow(place, *subSerie, *series, from, to, delta.value, buffers);
      RunWindows &run = buffers.runs[s];
      if (!run.ready() && ahead && w.inPlace &&
          RunWindows::pays(w.subKind, index, static_cast<std::size_t>(length)) &&
          subSerie->inOneBlock(from, runEnd, delta.value) &&
          series->inOneBlock(from, runEnd, delta.value)) {
        run.prepare(index, static_cast<std::size_t>(length), w.subKind, w.kind);
      }
      double offset;
      if (!run.offset(index, w.subKind, w.kind, offset)) {
        WindowSums sums;
        addSlots(w.subKind, w.kind, 0, w.size, sums);
        offset = sums.offset();
      }
      series->setValue(place, *t, offset + value);
    }
  }
}

double Manager::offsetAvg(const StorePlace &place, const Time &from, const Time &to,
                          const SeriePtr &subSerie, const SeriePtr &series) {
  // Outside a fold (a direct call) the buffers are this call's own.
  FoldBuffers local;
  FoldBuffers &buffers = t_foldBuffers ? *t_foldBuffers : local;
  const Window w =
      readWindow(place, *subSerie, *series, from.value, to.value, delta.value, buffers);
  WindowSums sums;
  addSlots(w.subKind, w.kind, 0, w.size, sums);
  return sums.offset();
}

}  // namespace tarn
