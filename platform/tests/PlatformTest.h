// What the platform tests share: object names a run can find again, the
// section and view calls they repeat, and checks inside forked children.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/names.h"
#include "platform/win.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Signal.h"

namespace platform_test {

using tarn::test::exitCode;
using tarn::test::forkChild;
using tarn::test::kTimedOut;
using tarn::test::Signal;
using tarn::test::waitStatus;

// Every name a test makes starts with this, so that what a run leaves behind
// can be found (and removed) at its end.
std::string runPrefix();
std::string uniqueName(const char *what);
// Whether the object of that name shows in /dev/shm.
bool exists(const std::string &name);

SIZE_T pageSize();

// Where the tests map views: free in a fresh process, as the segment's base is.
inline char *const kBase = reinterpret_cast<char *>(0x40000000);

HANDLE createSection(const std::string &name, SIZE_T bytes,
                     DWORD protect = PAGE_READWRITE | SEC_RESERVE);
LPVOID mapAt(HANDLE section, char *base, SIZE_T bytes = 0);
MEMORY_BASIC_INFORMATION query(const void *address);
// Whether the process has anything mapped at the page of address.
bool mapped(void *address);

}  // namespace platform_test

// A check inside a child process: reports and ends the child's body.
#define CHILD_CHECK(condition)                                                                  \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "child %d: check failed at line %d: %s (last error %u)\n", getpid(), \
                   __LINE__, #condition, GetLastError());                                       \
      return 1;                                                                                 \
    }                                                                                           \
  } while (0)
