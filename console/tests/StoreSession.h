// The test process's own attachment to a store, released at the end of scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shm/ShmContext.h"
#include "store/Manager.h"

namespace tarn_test {

class StoreSession {
 public:
  StoreSession(const std::string &path, std::int64_t delta)
      : manager(tarn::Manager::getInstance(path.c_str(), tarn::Time(delta))) {}

  // Both registrations use a zero shift; after a run the tests call this again to reach series the
  // console wrote, and they expect the same sub-kind back.
  tarn::SubKind subKind(const char *ticker, const char *name) {
    const tarn::Kind kind = manager->registerKind(ticker, tarn::Time(0));
    return manager->registerSubKind(kind, name, tarn::Time(0));
  }

  // Asks for count values starting at from, step seconds apart, then trims the buffer to the
  // number the manager reports, or to nothing when that number is negative.
  std::vector<double> values(const tarn::SubKind &subKind, std::int64_t from, std::int64_t step,
                             int count) {
    std::vector<double> out(static_cast<std::size_t>(count), 0.0);
    const std::int32_t n = manager->getTimedValuesSubKind(subKind, tarn::Time(from),
                                                          tarn::Time(step), count, out.data());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  // Reads the series map under the store mutex, since another process may be changing it; at()
  // throws for an unknown sub-kind.
  std::int64_t shift(const tarn::SubKind &subKind) {
    ShmLock lock;
    return manager->subKindSeries.at(subKind)->shift;
  }

  tarn::ManagerPtr manager;
};

}  // namespace tarn_test
