// The handles of this process's tarn_init calls, each filed with the attachment
// it made. Process-local; a lock of its own keeps concurrent exports apart on it
// and is never held while the store is worked on, so it always comes before the
// store mutex and never waits behind it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "store/Manager.h"

namespace tarn {

class HandleTable {
 public:
  // Built on first use, so that it is destroyed before the serializer
  // singletons the releases of its destructor still need.
  static HandleTable &instance();

  ~HandleTable();
  HandleTable(const HandleTable &) = delete;
  HandleTable &operator=(const HandleTable &) = delete;

  // The next handle number (4 for the first); -1 once every number was used.
  std::int32_t nextHandle();
  // Takes over manager; when filing throws, manager keeps it.
  void file(std::int32_t handle, ManagerPtr &manager);
  // The entry's attachment, now owned by the caller only; empty when unknown.
  ManagerPtr remove(std::int32_t handle);
  // A copy of the entry, which keeps the store attached while the caller runs.
  ManagerPtr findManager(std::int32_t handle) const;
  // Releases every open handle in ascending order, as tarn_deinit does.
  void releaseAll();

 private:
  HandleTable() = default;

  mutable std::mutex mutex;
  std::int32_t lastHandle = 3;
  std::map<std::int32_t, ManagerPtr> handles;
};

}  // namespace tarn
