/*
 * Refuses a delta or a series shift before it is kept: the delta when a block's span overflows 64
 * bits, the shift when no shifted time lands in the store's range.
 */
#include "store/TimeRange.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "store/Serie.h"

namespace tarn {

void checkStoreDelta(const Time &delta) {
  std::int64_t span;
  // The overflow builtin catches a product past 64 bits, which plain multiplication would not
  // report.
  if (__builtin_mul_overflow(delta.value, std::int64_t{kBlockSlots}, &span))
    throw std::runtime_error(
        "delta " + std::to_string(delta.value) + " out of range: at most " +
        std::to_string(std::numeric_limits<std::int64_t>::max() / kBlockSlots) +
        ", so that a block of 32768 slots spans a representable time");
}

void checkSeriesShift(const Time &shift, const Time &delta) {
  // Exact in 128 bits: the shifted times [0, last] against what t + shift
  // reaches for every 64-bit t.
  using Wide = __int128;
  const Wide span = static_cast<Wide>(delta.value) * kBlockSlots;
  // End of the last nameable block: for span 10 and kLastBlockStart 95, (95 / 10) x 10 + 10 - 1 =
  // 99. Without a positive span it falls back to kLastBlockStart.
  const Wide last =
      span > 0 ? (Serie::kLastBlockStart / span) * span + span - 1 : Serie::kLastBlockStart;
  const Wide lowest = static_cast<Wide>(std::numeric_limits<std::int64_t>::min()) + shift.value;
  const Wide highest = static_cast<Wide>(std::numeric_limits<std::int64_t>::max()) + shift.value;
  // Refused only when every shifted time lies before 1970 or past that end.
  if (highest < 0 || lowest > last)
    throw std::runtime_error("time shift " + std::to_string(shift.value) +
                             " leaves no time in the store's range");
}

}  // namespace tarn
