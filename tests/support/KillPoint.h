// Kills a fork()ed child at a chosen machine instruction, for tests of what a
// process that dies inside a call leaves behind: a breakpoint at the n-th
// entry of a function, then some single steps, then SIGKILL. Uses ptrace;
// x86-64 Linux only.
//
// Only the child's main thread is traced. A thread the body starts, or a
// process it forks, that reaches the entry while the breakpoint is in place
// dies of SIGTRAP and takes the child with it, so an entry must be reached by
// the main thread alone. An entry is a function's own address: calls that the
// compiler inlined, or sent to a specialised copy (f.constprop.0, f.isra.0),
// do not pass it; mark a test's own targets TARN_KILL_POINT_TARGET.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tests/support/ChildProcess.h"

#if defined(__clang__)
#define TARN_KILL_POINT_TARGET __attribute__((noinline))
#else
// noinline alone still lets GCC call a clone, or a twin folded into one.
#define TARN_KILL_POINT_TARGET __attribute__((noipa))
#endif

namespace tarn {
namespace test {

// The nth (1-based) entry of the function at entry, then steps single-stepped
// instructions further, into what it calls too. Each iteration of a repeated
// string instruction is a step, and so is entering a signal handler.
struct KillPoint {
  const void *entry = nullptr;
  long nth = 1;
  long steps = 0;
};

struct KillOutcome {
  bool killed = false;   // stopped at the point and killed there
  int status = 0;        // raw wait status, or kTimedOut (then killed anyway)
  long entriesSeen = 0;  // nth when killed, else the entries before it ended
};

// Empty when this process can trace and kill its children so; else why not,
// for a test to skip with: ptrace denied (a container's seccomp, Yama),
// another architecture, or a ThreadSanitizer build. Probed once.
std::string killPointsUnsupported();

// Forks a child that runs body under this process's ptrace (a fork, so
// addresses here are the child's too), kills it at point and reaps it. A child
// that ends first is reaped and reported not killed; one still running after
// timeout is killed. Signals reach the child as they would untraced, save
// that a stop signal does not keep it stopped. Throws when
// killPointsUnsupported() says why, or when entry is not mapped in the child.
// The child leaves like forkChild's: a body that attaches to a store lets go
// of its segment context itself if it returns.
KillOutcome runAndKillAt(const KillPoint &point, const std::function<int()> &body,
                         std::chrono::milliseconds timeout = kChildTimeout);

// Runs body in a traced child to its end: how many times it entered entry, for
// choosing nth; -1 when the child did not exit with 0 or timed out.
long countEntries(const void *entry, const std::function<int()> &body,
                  std::chrono::milliseconds timeout = kChildTimeout);

// Runs body in a traced child to the nth entry of entry, then counts the
// instructions single-stepped until that call returns to its caller, for a
// sweep of every kill point inside it; -1 when the child ended first.
long stepsInCall(const void *entry, long nth, const std::function<int()> &body,
                 std::chrono::milliseconds timeout = kChildTimeout);

// The entry of a free or static member function.
template <typename F>
const void *functionEntry(F *function) {
  static_assert(std::is_function_v<F>, "a function pointer");
  return reinterpret_cast<const void *>(function);
}

// The entry of a non-virtual member function, read from its pointer to member
// as the Itanium C++ ABI lays it out: the address, then the this adjustment.
// A virtual one holds 1 + its vtable offset instead, which is odd where
// functions are at even addresses (x86-64), and is refused.
template <typename M, typename C>
const void *memberEntry(M C::*member) {
  static_assert(std::is_function_v<M>, "a pointer to member function");
  static_assert(sizeof member == 2 * sizeof(std::uintptr_t), "Itanium layout");
  std::uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if (words[0] & 1) throw std::invalid_argument("memberEntry: a virtual member function");
  return reinterpret_cast<const void *>(words[0]);
}

// Where the shared library the dynamic linker binds mangledName to defines
// it. In a program built without PIE, &f of a library function is the
// program's own PLT stub, which calls from inside libraries never pass;
// this is the function itself. nullptr when no loaded object defines it.
const void *definitionOf(const char *mangledName);

}  // namespace test
}  // namespace tarn
