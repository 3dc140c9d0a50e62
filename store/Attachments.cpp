/*
 * Converts process stamps to and from the platform's process identity, and counts off the
 * attachments of processes that have ended.
 */
#include "store/Attachments.h"

#include "platform/process.h"
#include "store/StoreChange.h"

namespace tarn {
namespace {

ProcessIdentity identityOf(const ProcessStamp &stamp) {
  ProcessIdentity identity;
  identity.pid = stamp.pid;
  identity.startTime = stamp.startTime;
  identity.pidNamespace = stamp.pidNamespace;
  return identity;
}

}  // namespace

ProcessStamp currentProcess() {
  const ProcessIdentity self = currentProcessIdentity();
  ProcessStamp stamp;
  stamp.pid = self.pid;
  stamp.startTime = self.startTime;
  stamp.pidNamespace = self.pidNamespace;
  return stamp;
}

std::uint64_t countOffGone(Attachments &attachments) noexcept {
  // Read once for the whole walk, not once per entry.
  const std::uint64_t ownNamespace = currentPidNamespace();
  std::uint64_t counted = 0;
  for (auto it = attachments.begin(); it != attachments.end();) {
    if (processGone(identityOf(it->first), ownNamespace)) {
      const std::uint32_t held = it->second;
      try {
        // eraseEntry returns the next entry, so the loop advances only here or in the else branch.
        it = eraseEntry(attachments, it);
      } catch (...) {
        break;  // no room to record the erase: counted off next time
      }
      // Added only after the erase succeeds, so the returned count matches the entries actually
      // removed.
      counted += held;
    } else {
      ++it;
    }
  }
  return counted;
}

}  // namespace tarn
