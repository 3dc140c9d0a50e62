// The times a store can hold. Block files are named from 1970 up to
// Serie::kLastBlockStart, and every slot's time, and every block's span, must
// be a Time. A delta or shift outside these bounds is refused before anything
// of it is kept, since once saved it would refuse every later use.
#pragma once

#include "store/Types.h"

namespace tarn {

// Throws std::runtime_error when 32768 slots of delta (> 0) are no Time.
void checkStoreDelta(const Time &delta);

// Throws std::runtime_error when no Time shifted by shift falls from 1970 to
// the end of the last block that can be named, for a store of delta.
void checkSeriesShift(const Time &shift, const Time &delta);

}  // namespace tarn
