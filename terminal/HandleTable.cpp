#include "terminal/HandleTable.h"

#include <limits>
#include <utility>

namespace tarn {

HandleTable &HandleTable::instance() {
  static HandleTable table;
  return table;
}

HandleTable::~HandleTable() {
  releaseAll();
}

std::int32_t HandleTable::nextHandle() {
  std::lock_guard<std::mutex> guard(mutex);
  // Numbers are never reused, and a wrapped one could read as a failure.
  if (lastHandle == std::numeric_limits<std::int32_t>::max()) return -1;
  return ++lastHandle;
}

void HandleTable::file(std::int32_t handle, ManagerPtr &manager) {
  std::lock_guard<std::mutex> guard(mutex);
  handles[handle] = std::move(manager);
}

ManagerPtr HandleTable::remove(std::int32_t handle) {
  ManagerPtr released;
  std::lock_guard<std::mutex> guard(mutex);
  const auto it = handles.find(handle);
  if (it == handles.end()) return released;
  released.swap(it->second);
  handles.erase(it);
  return released;
}

ManagerPtr HandleTable::findManager(std::int32_t handle) const {
  std::lock_guard<std::mutex> guard(mutex);
  const auto it = handles.find(handle);
  return it == handles.end() ? ManagerPtr() : it->second;
}

void HandleTable::releaseAll() {
  std::map<std::int32_t, ManagerPtr> open;
  {
    std::lock_guard<std::mutex> guard(mutex);
    open.swap(handles);
  }
  // The releases run outside the lock: the last one writes the store.
  for (auto &entry : open) {
    try {
      entry.second.reset();
    } catch (...) {
    }
  }
}

}  // namespace tarn
