// The Manager's own life: its first values, and "manager.ser" read when it is
// made and written when it goes.
#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "store/Archive.h"
#include "store/Manager.h"

namespace tarn {

namespace {
constexpr char kStoreFile[] = "manager.ser";
}

Manager::Manager(const ShmPath &path, const Time &delta)
    : lastKind(256), lastSubKind(32768), path(path), delta(delta) {
  load();
}

Manager::~Manager() {
  save();
}

bool Manager::load() {
  if (path.empty()) return true;
  try {
    std::ifstream in((path.toBoost() / kStoreFile).string(), std::ios::binary);
    if (!in) return false;
    readStore(in, *this);
    return true;
  } catch (...) {
    // A missing or damaged file leaves what was read before the error.
    return false;
  }
}

bool Manager::save() {
  if (path.empty()) return true;
  try {
    const boost::filesystem::path folder = path.toBoost();
    if (!boost::filesystem::exists(folder)) boost::filesystem::create_directories(folder);
    std::ofstream out((folder / kStoreFile).string(), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    writeStore(out, *this);
    out.close();
    return !out.fail();
  } catch (...) {
    // The store stays unsaved; the destructor that calls this cannot report.
    return false;
  }
}

}  // namespace tarn
