#include "terminal/HandleTable.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/process.h"

// How a call finds its store without a lock. Opening or closing a handle
// publishes a new sorted snapshot of the open handles, and keeps the old one,
// with the attachment of a handle it closed, while calls may still reach them.
// Each thread has a reader slot; a call writes there the handle it works on
// and the snapshot it reads, then checks that the snapshot is still current.
// A writer publishes first and looks at the slots after, so either the call's
// check sees the new snapshot and reads that, or the writer sees the slot and
// keeps the old one. The same pairing at the end of a call (slot cleared, then
// `anyRetired` looked at) makes the last call that needed something end it.
//
// Both pairings need a store to be seen before a later load. Rather than have
// every call pay a full fence for it, a writer makes all threads of the
// process pass one (membarrier) between publishing and looking at the slots;
// calls then order their steps for the compiler only. Where the kernel offers
// no such barrier, calls fence themselves.

namespace tarn {

// Only its thread writes a slot; a line of its own keeps one thread's writes
// from slowing the others down.
struct alignas(64) HandleTable::Reader {
  std::atomic<const Snapshot *> reading{nullptr};  // null between calls
  std::atomic<std::int32_t> handle{0};             // meaningful while reading
  bool taken = false;                              // under the table's lock
};

// One load off the thread pointer, no __tls_get_addr call, in this dlopen'ed
// library too: glibc keeps static TLS room for a few such bytes (see
// t_threadId in the platform layer). The model is taken from the definition.
[[gnu::tls_model("initial-exec")]] thread_local HandleTable::Reader *HandleTable::t_reader =
    nullptr;

namespace {

// Stores value in slot, then loads source; whoever looks at the slot after a
// process barrier that followed a store to source sees either the value or
// this load seeing that store. Fenced, sequential consistency does it alone.
template <class T, class U>
U storeThenLoad(std::atomic<T> &slot, T value, const std::atomic<U> &source, bool fenced) {
  if (fenced) {
    slot.store(value, std::memory_order_seq_cst);
    return source.load(std::memory_order_seq_cst);
  }
  // Release: whoever sees value in the slot sees what came before it.
  slot.store(value, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return source.load(std::memory_order_acquire);
}

// The entry of handle in a snapshot's sorted list, or where it belongs.
template <class Open>
auto entryOf(Open &open, std::int32_t handle) {
  return std::lower_bound(open.begin(), open.end(), handle,
                          [](const auto &entry, std::int32_t h) { return entry.first < h; });
}

}  // namespace

HandleTable &HandleTable::instance() {
  static HandleTable table;
  return table;
}

HandleTable::HandleTable() : current(new Snapshot) {
  fenced = !registerProcessBarrier();
  // Without the key a thread's slot stays taken after the thread ends, which
  // costs memory only.
  keyMade = pthread_key_create(&readerKey, &HandleTable::threadEnded) == 0;
}

HandleTable::~HandleTable() {
  // The library is going away, so no call is in progress and nothing waits
  // for one. Handles still open are released in ascending order.
  RetiredList left;
  std::map<std::int32_t, ManagerPtr> open;
  {
    std::lock_guard<std::mutex> guard(mutex);
    left.splice(left.end(), retired);
    left.splice(left.end(), pinned);
    open.swap(handles);
  }
  end(left);
  for (auto &entry : open) {
    try {
      entry.second.reset();
    } catch (...) {
    }
  }
  delete current.load();
  // threadEnded is code of this library: no thread may run it after this.
  if (keyMade) pthread_key_delete(readerKey);
}

std::int32_t HandleTable::nextHandle() {
  std::lock_guard<std::mutex> guard(mutex);
  // Numbers are never reused, and a wrapped one could read as a failure.
  if (lastHandle == std::numeric_limits<std::int32_t>::max()) return -1;
  return ++lastHandle;
}

void HandleTable::file(std::int32_t handle, ManagerPtr &manager) {
  RetiredList unreached;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto next = std::make_unique<Snapshot>(*current.load(std::memory_order_relaxed));
    next->open.insert(entryOf(next->open, handle), {handle, manager.get()});
    RetiredList node(1);
    // The last step that can fail: manager stays with the caller then.
    if (!handles.try_emplace(handle, std::move(manager)).second) {
      throw std::logic_error("handle filed twice");
    }
    publish(std::move(next), node);
    unreached = takeUnreached();
  }
  end(unreached);
}

void HandleTable::close(std::int32_t handle) {
  RetiredList unreached;
  {
    std::lock_guard<std::mutex> guard(mutex);
    const auto it = handles.find(handle);
    if (it == handles.end()) return;
    auto next = std::make_unique<Snapshot>(*current.load(std::memory_order_relaxed));
    next->open.erase(entryOf(next->open, handle));
    RetiredList node(1);
    node.front().handle = handle;
    node.front().attachment.swap(it->second);
    handles.erase(it);
    publish(std::move(next), node);
    unreached = takeUnreached();
  }
  // Outside the lock: the last release writes the store.
  end(unreached);
}

void HandleTable::publish(std::unique_ptr<Snapshot> next, RetiredList &node) {
  node.front().snapshot.reset(current.load(std::memory_order_relaxed));
  current.store(next.release(), std::memory_order_seq_cst);
  // Before the barrier, so that a call ending after it sees there is work.
  anyRetired.store(true, std::memory_order_seq_cst);
  // Calls' slots must show what they read before they are looked at.
  if (!fenced && !processBarrier()) {
    pinned.splice(pinned.end(), node);
    return;
  }
  retired.splice(retired.end(), node);
}

HandleTable::Call::Call(HandleTable &table, std::int32_t handle)
    : table(table), reader(table.threadReader()) {
  reader.handle.store(handle, std::memory_order_relaxed);
  const Snapshot *snapshot = table.current.load(std::memory_order_acquire);
  for (;;) {
    const Snapshot *now = storeThenLoad(reader.reading, snapshot, table.current, table.fenced);
    if (now == snapshot) break;
    snapshot = now;
  }
  const auto it = entryOf(snapshot->open, handle);
  if (it != snapshot->open.end() && it->first == handle) found = it->second;
}

HandleTable::Call::~Call() {
  const Snapshot *const none = nullptr;
  if (storeThenLoad(reader.reading, none, table.anyRetired, table.fenced)) table.reclaim();
}

HandleTable::Reader &HandleTable::threadReader() {
  Reader *reader = t_reader;
  return reader ? *reader : claimReader();
}

HandleTable::Reader &HandleTable::claimReader() {
  std::lock_guard<std::mutex> guard(mutex);
  Reader *reader = nullptr;
  for (const auto &slot : readers) {
    if (!slot->taken) {
      reader = slot.get();
      break;
    }
  }
  if (!reader) {
    readers.push_back(std::make_unique<Reader>());
    reader = readers.back().get();
  }
  if (keyMade) pthread_setspecific(readerKey, reader);
  reader->taken = true;
  t_reader = reader;
  return *reader;
}

void HandleTable::threadEnded(void *reader) {
  HandleTable &table = instance();
  std::lock_guard<std::mutex> guard(table.mutex);
  static_cast<Reader *>(reader)->taken = false;
  // A call from a later thread-exit handler claims a slot anew.
  t_reader = nullptr;
}

void HandleTable::reclaim() {
  RetiredList unreached;
  {
    std::lock_guard<std::mutex> guard(mutex);
    unreached = takeUnreached();
  }
  end(unreached);
}

HandleTable::RetiredList HandleTable::takeUnreached() {
  RetiredList unreached;
  for (auto it = retired.begin(); it != retired.end();) {
    const auto at = it++;
    if (!reaches(*at)) unreached.splice(unreached.end(), retired, at);
  }
  anyRetired.store(!retired.empty(), std::memory_order_relaxed);
  return unreached;
}

bool HandleTable::reaches(const Retired &old) const {
  for (const auto &slot : readers) {
    const Snapshot *reading = slot->reading.load(std::memory_order_seq_cst);
    if (reading == nullptr) continue;
    if (reading == old.snapshot.get()) return true;
    // A call whose snapshot lacks the handle never uses its attachment, but
    // telling would cost more than waiting for the call.
    if (old.attachment && slot->handle.load(std::memory_order_relaxed) == old.handle) return true;
  }
  return false;
}

void HandleTable::end(RetiredList &unreached) {
  for (Retired &old : unreached) {
    try {
      old.attachment.reset();
    } catch (...) {
    }
  }
  unreached.clear();
}

}  // namespace tarn
