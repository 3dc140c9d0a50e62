#include "store/WindowSums.h"

#include <algorithm>
#include <cstring>

namespace tarn {
namespace {

constexpr std::size_t kSide = static_cast<std::size_t>(kWindowSideSlots);

// Two lanes of doubles; each lane adds exactly as a lone double does.
using Pair = double __attribute__((vector_size(16)));

Pair pairAt(const double *p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void addSlots(const double *subKind, const double *kind, std::size_t from, std::size_t to,
              WindowSums &sums) {
  WindowSums s = sums;
  for (std::size_t i = from; i < to; ++i) {
    if (holdBoth(subKind, kind, i)) s.add(subKind[i], kind[i]);
  }
  sums = s;
}

bool RunWindows::pays(const double *subKind, std::size_t first, std::size_t length) {
  const double empty = EMPTY_VALUE;
  std::size_t values = 0;
  for (std::size_t j = first; j < length && values < 4; ++j) {
    values += subKind[kSide * length + (j - first)] != empty;
  }
  return values >= 4;
}

void RunWindows::prepare(std::size_t first, std::size_t length, const double *subKind,
                         const double *kind) {
  first_ = first;
  length_ = length;
  subKind_ = subKind;
  kind_ = kind;
  runStart_ = kSide * length - first;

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
  const std::size_t end = (length - 1 - first) + 2 * kSide * length;
  for (std::size_t p = runStart_ + length; p < end; ++p) {
    if (holdBoth(subKind, kind, p)) after_.push_back(static_cast<std::uint32_t>(p));
  }
  ready_ = true;
}

bool RunWindows::offset(std::size_t index, const double *subKind, const double *kind,
                        double &out) const {
  if (!ready_ || index < first_ || index >= length_) return false;
  const std::size_t w = index - first_;
  if (subKind != subKind_ + w || kind != kind_ + w) return false;
  WindowSums sums = before_[w];
  addSlots(subKind_, kind_, runStart_, runStart_ + length_, sums);
  const std::size_t end = w + 2 * kSide * length_;
  for (const std::uint32_t p : after_) {
    if (p >= end) break;
    sums.add(subKind_[p], kind_[p]);
  }
  out = sums.offset();
  return true;
}

// Every lane takes the first steps of a group together: a window starts at
// least (kSide - 1) x length slots before the run.
static_assert(kSide - 1 >= RunWindows::kLanes, "lanes must fit before the run");

// Sums the windows group.. (up to kLanes of them) over their slots before the
// run. Lane d starts at slot group + d; every lane ends at the run's start.
void RunWindows::sumBefore(std::size_t group) {
  const double *const a = subKind_ + group;
  const double *const b = kind_ + group;
  // Steps that every lane takes (runStart_ - group > (kSide - 1) x length >= kLanes).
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
void RunWindows::addLanes(const double *a, const double *b, std::size_t from, std::size_t to,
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

}  // namespace tarn
