// The handles of this process's tarn_init calls, each filed with the attachment
// it made. Process-local. Opening and closing handles take a lock of the
// table's own; the calls in between find their store without it (see Call), so
// threads working on their stores never wait on one another here. The lock is
// never held while a store is worked on, so it always comes before the store
// mutex and never waits behind it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "store/Manager.h"

namespace tarn {

class HandleTable {
  struct Reader;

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
  // Takes the handle out of the table. Its attachment ends now, on this
  // thread, unless calls on the handle are still in progress; then the last
  // of them ends it. An unknown handle changes nothing.
  void close(std::int32_t handle);

  // One export call's use of a handle: while it lives, the handle's store
  // stays attached, even when another thread closes the handle meanwhile.
  // Finding the store takes no lock and writes nothing another thread writes.
  class Call {
   public:
    Call(HandleTable &table, std::int32_t handle);
    // Ends the attachments closed during the call that waited only for it.
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    // Null when the handle is not open.
    Manager *manager() const { return found; }

   private:
    HandleTable &table;
    Reader &reader;
    Manager *found = nullptr;
  };

 private:
  // The open handles at one moment, sorted; never changed once published.
  struct Snapshot {
    std::vector<std::pair<std::int32_t, Manager *>> open;
  };
  // A replaced snapshot that calls may still read, with the attachment of the
  // handle closed by its replacement (none when one was opened).
  struct Retired {
    std::unique_ptr<const Snapshot> snapshot;
    std::int32_t handle = 0;
    ManagerPtr attachment;
  };
  using RetiredList = std::list<Retired>;

  HandleTable();

  Reader &threadReader();
  Reader &claimReader();
  static void threadEnded(void *reader);
  // Publishes next in place of the current snapshot, which goes into `node`
  // (made before anything changed, with the closed attachment if any) and
  // waits in `retired` until no call reaches it. The lock is held; nothing
  // here fails.
  void publish(std::unique_ptr<Snapshot> next, RetiredList &node);
  // Ends what no call reaches any more. Called without the lock.
  void reclaim();
  // Takes out of `retired` what no call reaches any more. The lock is held.
  RetiredList takeUnreached();
  bool reaches(const Retired &retired) const;
  static void end(RetiredList &unreached);

  std::mutex mutex;  // everything below but `current`, `anyRetired` and `fenced`
  std::int32_t lastHandle = 3;
  std::map<std::int32_t, ManagerPtr> handles;
  std::atomic<const Snapshot *> current;
  RetiredList retired;
  std::atomic<bool> anyRetired{false};  // retired is not empty
  // Kept until the table goes: no barrier could be made after their
  // replacement, so no slot can be trusted to show a call reaching them.
  RetiredList pinned;
  // Readers order their own accesses, as the process barrier is missing.
  bool fenced = false;
  std::vector<std::unique_ptr<Reader>> readers;
  pthread_key_t readerKey{};
  bool keyMade = false;

  // The calling thread's reader (initial-exec TLS, see the definition).
  static thread_local Reader *t_reader;
};

}  // namespace tarn
