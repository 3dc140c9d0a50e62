// Who the calling process is, and whether a process recorded earlier (by this
// process or another one) has gone: what the store needs to count off the
// attachments of processes that died while attached.
//
// Thread safety: every call may be made from any thread. None throws or
// allocates: they run inside releases, which must not fail.
#pragma once

#include <cstdint>

namespace tarn {

// A process for as long as it lives. Its id alone is not enough, since ids are
// reused once a process ends: its start time (clock ticks after boot) and the
// pid namespace its id was given in tell a later process with the same id
// apart.
struct ProcessIdentity {
  std::int32_t pid = 0;
  std::uint64_t startTime = 0;     // 0: unknown
  std::uint64_t pidNamespace = 0;  // 0: unknown
};

// The calling process, computed afresh at every call, so that a fork() child
// gets its own.
ProcessIdentity currentProcessIdentity() noexcept;

// The pid namespace the calling process sees ids in; 0 when unknown.
std::uint64_t currentPidNamespace() noexcept;

// True only when the process is known to be gone: no process has its id, the
// one that has it has ended (a zombie), or it is another process (another
// start time). A process that cannot be judged counts as alive: one recorded
// in another pid namespace than ownNamespace, or with its start time unknown
// while a process with its id runs. An id of 0 or below names no process and
// is gone. ownNamespace is currentPidNamespace(), taken once by a caller that
// judges many.
bool processGone(const ProcessIdentity &process, std::uint64_t ownNamespace) noexcept;
bool processGone(const ProcessIdentity &process) noexcept;

// Ends the calling process at once, as a kill -9 from outside would: for the
// kill seams of tests.
[[noreturn]] void killThisProcess() noexcept;

// Seconds of a coarse monotonic clock, one for every process of the machine.
std::int64_t monotonicSeconds() noexcept;

// Asks the kernel for barriers on every thread of the process; false where it
// offers none, and callers then fence for themselves.
bool registerProcessBarrier() noexcept;
// A full memory barrier on every running thread of the process, as seen by
// the caller once this returns true. The global command is far slower and
// only stands in when the expedited one fails (it may, out of memory).
bool processBarrier() noexcept;

}  // namespace tarn
