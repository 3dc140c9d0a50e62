// A plain model of the fold: a kind and its sub-kinds as maps of slots,
// folding step by step in the order the store must, for tests that compare
// the store's folded values with it bit for bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "store/Types.h"

namespace tarn {
namespace test {

constexpr std::int64_t kModelDelta = 60;
const double E = EMPTY_VALUE;

// A series as a map of slots; nothing lies before time 0.
struct RefSerie {
  std::int64_t shift = 0;
  std::map<std::int64_t, double> slots;

  double get(std::int64_t t) const {
    const std::int64_t shifted = t + shift;
    if (shifted < 0) return E;
    const auto it = slots.find(shifted / kModelDelta);
    return it == slots.end() ? E : it->second;
  }
  void set(std::int64_t t, double v) { slots[(t + shift) / kModelDelta] = v; }
  bool has(std::int64_t t) const { return get(t) >= 0.0; }
};

// One kind and its sub-kinds, folding as the store must, step by step.
struct RefStore {
  RefSerie kind;
  std::vector<RefSerie> subs;
  std::vector<std::int64_t> pending;

  double offsetAvg(std::int64_t from, std::int64_t to, const RefSerie &sub) const {
    const auto n = static_cast<std::uint32_t>((to - from) / kModelDelta);
    std::vector<double> a(n), b(n);
    for (std::uint32_t i = 0; i < n; ++i) a[i] = sub.get(from + i * kModelDelta);
    for (std::uint32_t i = 0; i < n; ++i) b[i] = kind.get(from + i * kModelDelta);
    double kindSum = 0.0, subSum = 0.0;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (a[i] != E && b[i] != E) {
        kindSum += b[i];
        subSum += a[i];
        ++count;
      }
    }
    return count == 0 ? 0.0 : (kindSum - subSum) / count;
  }

  void foldRun(const std::vector<std::int64_t> &run) {
    const std::int64_t w = static_cast<std::int64_t>(run.size()) * kModelDelta * 10;
    for (std::int64_t t : run) {
      for (const RefSerie &sub : subs) {
        const double v = sub.get(t);
        if (v == E) continue;
        kind.set(t, offsetAvg(t - w, t + w, sub) + v);
      }
    }
  }

  void fold() {
    if (pending.empty()) return;
    std::vector<std::int64_t> times = pending;
    pending.clear();
    std::sort(times.begin(), times.end());
    std::vector<std::int64_t> left;
    for (std::int64_t t : times) {
      // A time without a kind slot (before 0 after the kind's shift) is dropped.
      if (t + kind.shift >= 0 && !kind.has(t)) left.push_back(t);
    }
    std::size_t i = 0;
    while (i < left.size()) {
      std::vector<std::int64_t> run{left[i++]};
      while (i < left.size() && left[i] == run.back() + kModelDelta) run.push_back(left[i++]);
      foldRun(run);
    }
  }

  void setSub(std::size_t sub, std::int64_t t, double v) {
    subs[sub].set(t, v);
    pending.push_back(t);
    if (pending.size() > 32) fold();
  }
  void setKind(std::int64_t t, double v) {
    fold();
    kind.set(t, v);
  }
};

}  // namespace test
}  // namespace tarn
