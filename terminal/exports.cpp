// The eight exports. Nothing thrown below may reach the terminal: every
// failure leaves as -1, and tarn_deinit always answers 0.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "store/Manager.h"
#include "store/Report.h"
#include "terminal/HandleTable.h"
#include "terminal/tarnMt4.h"

static_assert(sizeof(int) == 4, "the exports pass 32-bit ints");

namespace {

// Truncation toward zero. Out of range (NaN included) the cast would be
// undefined, so those values are caught first and give the smallest value.
tarn::Time toTime(double seconds) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(seconds >= -kLimit && seconds < kLimit)) {
    return tarn::Time(std::numeric_limits<std::int64_t>::min());
  }
  return tarn::Time(static_cast<std::int64_t>(seconds));
}

// Runs op on the handle's store, holding the store attached while op runs even
// when another thread closes the handle meanwhile.
template <class Op>
int onStore(int handle, Op op) {
  try {
    const tarn::HandleTable::Call call(tarn::HandleTable::instance(), handle);
    tarn::Manager *const manager = call.manager();
    if (!manager) return -1;
    return op(*manager);
  } catch (...) {
    return -1;
  }
}

bool readFits(int count, const double *out) {
  return count >= 0 && (out || count == 0);
}

// A terminal's user sees no return value but -1: the reason goes to stderr,
// the text tarnConsole prints for it.
int refused(const char *path, const char *why) {
  try {
    tarn::report(std::string("tarn_init(\"") + (path ? path : "") + "\") returns -1: " + why);
  } catch (...) {
  }
  return -1;
}

}  // namespace

extern "C" {

int TARN_STDCALL tarn_init(const char *path, double delta) {
  try {
    const tarn::Time storeDelta = toTime(delta);
    tarn::HandleTable &table = tarn::HandleTable::instance();
    // A failed call uses up its number too.
    const std::int32_t handle = table.nextHandle();
    if (handle < 0) return refused(path, "no handle number is left");
    if (delta > 0 && delta < 1) {
      // Truncated to 0, it would be refused without a word on the fraction.
      char shown[32];
      std::snprintf(shown, sizeof shown, "%g", delta);
      return refused(path, (std::string("delta must be > 0 (whole seconds; ") + shown +
                            " is below one second)")
                               .c_str());
    }
    tarn::ManagerPtr manager = tarn::Manager::getInstance(path, storeDelta);
    table.file(handle, manager);
    return handle;
  } catch (const std::exception &e) {
    return refused(path, e.what());
  } catch (...) {
    return refused(path, "an unknown failure");
  }
}

int TARN_STDCALL tarn_deinit(int handle) {
  try {
    // The attachment ends here unless a call in progress still holds it.
    tarn::HandleTable::instance().close(handle);
  } catch (...) {
  }
  return 0;
}

int TARN_STDCALL tarn_registerKind(int handle, const char *name, double shift) {
  if (!name) return -1;
  return onStore(handle, [&](tarn::Manager &m) { return m.registerKind(name, toTime(shift)).id; });
}

int TARN_STDCALL tarn_registerSubKind(int handle, int kind, const char *name, double shift) {
  if (!name) return -1;
  return onStore(handle, [&](tarn::Manager &m) {
    return m.registerSubKind(tarn::Kind(kind), name, toTime(shift)).id;
  });
}

int TARN_STDCALL tarn_setTimedValueKind(int handle, int kind, double time, double value) {
  return onStore(handle, [&](tarn::Manager &m) {
    m.setTimedValueKind(tarn::Kind(kind), toTime(time), value);
    return 0;
  });
}

int TARN_STDCALL tarn_setTimedValueSubKind(int handle, int subKind, double time, double value) {
  return onStore(handle, [&](tarn::Manager &m) {
    m.setTimedValueSubKind(tarn::SubKind(subKind), toTime(time), value);
    return 0;
  });
}

int TARN_STDCALL tarn_getTimedValuesKind(int handle, int kind, double from, double step, int count,
                                         double *out) {
  if (!readFits(count, out)) return -1;
  return onStore(handle, [&](tarn::Manager &m) {
    return m.getTimedValuesKind(tarn::Kind(kind), toTime(from), toTime(step), count, out);
  });
}

int TARN_STDCALL tarn_getTimedValuesSubKind(int handle, int subKind, double from, double step,
                                            int count, double *out) {
  if (!readFits(count, out)) return -1;
  return onStore(handle, [&](tarn::Manager &m) {
    return m.getTimedValuesSubKind(tarn::SubKind(subKind), toTime(from), toTime(step), count, out);
  });
}

}  // extern "C"
