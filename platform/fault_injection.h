// Test-only hooks into the platform layer; nothing else sets them.
#pragma once

// Called while a named mutex is being initialised, after its initialisation
// lock is taken and before it is marked ready, so that a test can kill or stop
// the process there: a creator dying halfway must not wedge later openers.
// Null (the default) does nothing.
void setMutexInitFaultForTesting(void (*fault)());

// Called when a named object has been opened by name and before its opener
// locks it: the window in which the object's last holder may remove the name
// under the opener. A test widens it here. Null (the default) does nothing.
void setHolderOpenFaultForTesting(void (*fault)());

// Called when an opener has found itself alone with a named object and before
// it resets it: a creator dying there must not crash the openers waiting for
// it. Null (the default) does nothing.
void setAloneHolderFaultForTesting(void (*fault)());

// The steps of writing a file of the store (see platform/files.h).
enum class FileStep {
  kWrite,    // before a write(2) of the new file: offset and length of it
  kSync,     // before the new file is flushed
  kRename,   // before the new file is renamed over the old one
  kRenamed,  // after the rename, before the folder is flushed
};

// Called at every step of every store file write with the file's final path.
// At kWrite *length may be shortened (a cut at a chosen byte). Returns 0 to go
// on, or an errno value (ENOSPC, say) that fails the step as the system would.
// It may also end the process there. Null (the default) does nothing.
using FileFault = int (*)(FileStep step, const char *path, unsigned long long offset,
                          unsigned long *length);
void setFileFaultForTesting(FileFault fault);

// False skips every fsync of store files: for tests and benchmarks that are
// not about durability, and say so. True (the default) syncs.
void setFileSyncForTesting(bool sync);
