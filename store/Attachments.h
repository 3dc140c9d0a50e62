// Attachments per process, kept beside the Manager's count of all attachments,
// so that the attachments of a process that died (a terminal killed while it
// held the store) can be counted off and the store still be closed and written
// by the last live process. Kept in the segment only; never archived.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "shm/ShmObject.h"

namespace tarn {

// Who holds attachments (a ProcessIdentity of platform/process.h, in the
// segment's own layout): a process id alone is not enough, since ids are
// reused; its start time (clock ticks after boot) and its pid namespace tell a
// new process with an old id apart.
struct ProcessStamp {
  std::uint64_t pidNamespace = 0;  // 0: unknown
  std::uint64_t startTime = 0;     // 0: unknown
  std::int32_t pid = 0;

  bool operator<(const ProcessStamp &o) const {
    if (pid != o.pid) return pid < o.pid;
    if (startTime != o.startTime) return startTime < o.startTime;
    return pidNamespace < o.pidNamespace;
  }
  bool operator==(const ProcessStamp &o) const {
    return pid == o.pid && startTime == o.startTime && pidNamespace == o.pidNamespace;
  }
};

using Attachments = std::map<ProcessStamp, std::uint32_t, std::less<ProcessStamp>,
                             shmAallocator<std::pair<const ProcessStamp, std::uint32_t>>>;

// The calling process's stamp (computed afresh, so a forked child gets its own).
ProcessStamp currentProcess();

// Erases the records of processes known to be gone (processGone of
// platform/process.h) and returns how many attachments they held. Never
// throws; a process that cannot be judged is left in place.
std::uint64_t countOffGone(Attachments &attachments) noexcept;

}  // namespace tarn
