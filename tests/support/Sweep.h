// How wide a sweep runs: the few trials a test run can afford, or as many as
// an environment variable asks for a wider run by hand.
#pragma once

#include <cstdlib>

namespace tarn {
namespace test {

// The positive count the variable holds, else fallback.
inline int sweepSize(const char *variable, int fallback) {
  const char *wanted = std::getenv(variable);
  const int asked = wanted != nullptr ? std::atoi(wanted) : 0;
  return asked > 0 ? asked : fallback;
}

}  // namespace test
}  // namespace tarn
