// Processes a test starts: fork()ed children that run a piece of the test,
// and programs run from their file with pipes on their standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarn {
namespace test {

// What the wait functions give for a child still running at the deadline,
// which they then kill and reap.
constexpr int kTimedOut = -1;
constexpr std::chrono::milliseconds kChildTimeout{25000};

// Forks a child that runs body and exits with its result, 99 when it throws.
// Output buffered before the fork is written first, so neither side repeats it.
pid_t forkChild(const std::function<int()> &body);
// forkChild for a child that attaches to a store: the segment context its
// body leaves is destroyed before it exits, as a process ending normally lets
// go of it. Fork before this process maps a segment, so the child starts
// without one.
pid_t forkAttachedChild(const std::function<int()> &body);

// In a forked child: a /dev/shm of its own, a tmpfs of that size ("1m"), in
// a mount namespace of its own (and a user namespace where the system wants
// one for that). False where neither can be made.
bool mountPrivateShm(const char *size);

// The child's raw wait status, or kTimedOut.
int waitStatus(pid_t pid, std::chrono::milliseconds timeout = kChildTimeout);
// The exit code of a raw status; -1 when the child did not exit (or kTimedOut).
int exitCode(int status);
// The child's exit code, 128 + the signal that ended it, or kTimedOut.
int waitChild(pid_t pid, std::chrono::milliseconds timeout = kChildTimeout);

struct SpawnOptions {
  std::string workingFolder;             // empty: the test's own
  std::vector<std::string> environment;  // "NAME=value", each replacing NAME
  bool pipeInput = true;                 // else the test's standard input
  bool pipeOutput = true;                // else the test's standard output
  bool pipeError = false;                // else the test's standard error
};

// A program in a process of its own; what it has not been waited for is
// killed and reaped at the end. Writing to a program that ended fails instead
// of ending the test with SIGPIPE. A working folder that cannot be entered
// ends the child with 126, a program that cannot be run with 127.
class ChildProcess {
 public:
  ChildProcess(const std::string &program, const std::vector<std::string> &args,
               const SpawnOptions &options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  // The read end of its standard output, for a test that polls it itself.
  int outputFd() const { return output_; }

  // Writes text to its standard input; false when that is closed.
  bool send(const std::string &text);
  void closeInput();

  enum class Read { kLine, kEnded, kTimedOut };
  // The next line it prints, without its line feed; at the end of its output
  // (kEnded) or after timeout (kTimedOut), line holds what came after the
  // last line feed so far.
  Read readLine(std::string &line, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // readLine, without telling the end from a timeout.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Reads lines until one equals expected; false at the end of the output.
  bool waitFor(const std::string &expected);
  // Everything it still prints, a line feed after each line.
  std::string rest();
  // Reads its standard output and error (when piped) to their ends.
  void readToEnd(std::string *out, std::string *err);

  void kill9();
  // Exit code, 128 + the signal that ended it, or kTimedOut (then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // wait() as a raw status.
  int waitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string pending_;
};

}  // namespace test
}  // namespace tarn
