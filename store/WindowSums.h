// The sums behind a fold's offset: over a window of a sub-kind's series and
// the kind's, the values of the slots where both hold one, added slot after
// slot in the window's order. That order is part of every folded value (a
// double sum depends on it), so nothing here reorders it; RunWindows only
// takes the sums of a run's windows side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/Types.h"

namespace tarn {

// Slots a fold window reaches to each side of its time, per time of the run:
// a run of L times reads 10 x L slots before each time and 10 x L - 1 after
// it, 20 x L in all. Every folded value already stored was made with this
// width, so it never changes.
constexpr std::int64_t kWindowSideSlots = 10;

struct WindowSums {
  double kind = 0.0;
  double subKind = 0.0;
  std::uint32_t count = 0;

  void add(double subKindValue, double kindValue) {
    kind += kindValue;
    subKind += subKindValue;
    ++count;
  }
  // The mean offset of the kind over the sub-kind; 0 without a common slot.
  double offset() const { return count == 0 ? 0.0 : (kind - subKind) / count; }
};

inline bool holdBoth(const double *subKind, const double *kind, std::size_t i) {
  const double empty = EMPTY_VALUE;
  return subKind[i] != empty && kind[i] != empty;
}

// Adds the slots [from, to) of a window to its sums, in order.
void addSlots(const double *subKind, const double *kind, std::size_t from, std::size_t to,
              WindowSums &sums);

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
  static bool pays(const double *subKind, std::size_t first, std::size_t length);

  // Window `first` of a run of `length` times lies at subKind and kind.
  void prepare(std::size_t first, std::size_t length, const double *subKind, const double *kind);

  // The offset of window `index` of the run, read at subKind and kind; false
  // when it is not the window prepared there.
  bool offset(std::size_t index, const double *subKind, const double *kind, double &out) const;

 private:
  void sumBefore(std::size_t group);
  static void addLanes(const double *a, const double *b, std::size_t from, std::size_t to,
                       double *subKind, double *kind);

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

}  // namespace tarn
