/*
 * Starts, feeds and reaps child processes for tests. forkChild runs a function in a forked child
 * and exits with its result, and waitStatus and waitChild poll for that child until a deadline,
 * then kill it. ChildProcess execs a program with optional pipes on its standard streams and keeps
 * the child's unread output in pending_, which readLine, line, waitFor, rest and readToEnd all
 * draw from, so text one call read ahead goes to the next. pid_ becomes -1 once kill9 or
 * waitStatus reaps the child, so the destructor kills only a child not yet reaped. mountPrivateShm
 * gives the calling process a tmpfs of its own on /dev/shm.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

extern char **environ;

namespace tarn {
namespace test {

namespace {

// Sends the text in a single write and counts a short write as a failure.
bool writeProcFile(const char *file, const std::string &text) {
  const int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

}  // namespace

bool mountPrivateShm(const char *size) {
  if (unshare(CLONE_NEWNS) != 0) {
    // Without the right to mount here: as root of a user namespace of our own.
    const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    // Maps the caller's uid and gid to 0 so it is root inside the new user namespace; setgroups
    // must be set to deny before gid_map can be written, which is why it comes between the two
    // maps.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        !writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1"))
      return false;
  }
  const std::string options = std::string("size=") + size + ",mode=1777";
  // Every mount is made private first, so the tmpfs mounted on /dev/shm does not propagate back to
  // the parent namespace.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev/shm", "tmpfs", 0, options.c_str()) == 0;
}

pid_t forkChild(const std::function<int()> &body) {
  // Flushing before the fork keeps buffered stdio output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // 99 stays the exit code when body throws.
  int result = 99;
  try {
    result = body();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "child: %s\n", e.what());
  } catch (...) {
  }
  // The flush is done by hand because _exit skips stdio flushing and the atexit handlers inherited
  // from the parent.
  std::fflush(nullptr);
  ::_exit(result);
}

// Polls every 2 ms with WNOHANG; past the deadline the child is SIGKILLed and reaped so no zombie
// stays, and kTimedOut is returned. A waitpid error other than EINTR also gives kTimedOut.
int waitStatus(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return kTimedOut;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int exitCode(int status) {
  return status != kTimedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const int status = waitStatus(pid, timeout);
  if (status == kTimedOut) return kTimedOut;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kTimedOut;
}

namespace {

// The pointers point into strings, so strings must outlive the result and must not change; the
// trailing null ends the list for execve.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> result;
  for (std::string &s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

std::vector<std::string> environmentWith(const std::vector<std::string> &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string &change : changes) {
      // The name is compared together with its '=', so a change "PATH=x" replaces PATH but not
      // PATHX; the changes are appended after the inherited variables.
      const std::size_t name = change.find('=') + 1;
      replaced = replaced || std::strncmp(*e, change.c_str(), name) == 0;
    }
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const SpawnOptions &options) {
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is made before the fork: after it, the child
  // only duplicates descriptors, changes folder and execs.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environmentWith(options.environment);
  std::vector<char *> argvp = pointers(argv);
  std::vector<char *> envp = pointers(env);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Every end is O_CLOEXEC; the dup2 copies on 0, 1 and 2 do not carry the flag, so only they
  // survive the exec.
  if ((options.pipeInput && ::pipe2(in, O_CLOEXEC) != 0) ||
      (options.pipeOutput && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.pipeError && ::pipe2(err, O_CLOEXEC) != 0)) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) closeFd(fd);
    throw std::runtime_error("pipe2 failed");
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  // In the child, exit code 126 means chdir failed and 127 means execve failed.
  if (pid_ == 0) {
    if (in[0] >= 0) ::dup2(in[0], 0);
    if (out[1] >= 0) ::dup2(out[1], 1);
    if (err[1] >= 0) ::dup2(err[1], 2);
    if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) ::_exit(126);
    ::execve(argvp[0], argvp.data(), envp.data());
    ::_exit(127);
  }
  // The parent closes the child's ends so that its reads see end of file once the child's copies
  // close.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  if (pid_ < 0) {
    closeFd(input_);
    closeFd(output_);
    closeFd(error_);
    throw std::runtime_error("fork failed");
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill9();
  closeFd(input_);
  closeFd(output_);
  closeFd(error_);
}

// Writes again after partial writes and EINTR; returns false once input is closed or a write
// fails.
bool ChildProcess::send(const std::string &text) {
  std::size_t done = 0;
  while (input_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == text.size();
}

void ChildProcess::closeInput() {
  closeFd(input_);
}

// A line already in pending_ is returned without a read. On timeout or end of output, any
// unterminated text moves into line and pending_ is emptied; kTimedOut means poll gave 0 while
// output was open, and anything else is kEnded.
ChildProcess::Read ChildProcess::readLine(std::string &line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return Read::kLine;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{output_, POLLIN, 0};
    const int polled = output_ >= 0 ? ::poll(&ready, 1, left.count() > 0 ? left.count() : 0) : 0;
    if (polled < 0 && errno == EINTR) continue;
    char buffer[65536];
    const ssize_t n = polled == 1 ? ::read(output_, buffer, sizeof buffer) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      line.clear();
      line.swap(pending_);
      return polled == 0 && output_ >= 0 ? Read::kTimedOut : Read::kEnded;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::line(std::chrono::milliseconds timeout) {
  std::string s;
  readLine(s, timeout);
  return s;
}

bool ChildProcess::waitFor(const std::string &expected) {
  std::string s;
  while (readLine(s) == Read::kLine) {
    if (s == expected) return true;
  }
  return false;
}

std::string ChildProcess::rest() {
  std::string all, s;
  while (readLine(s) == Read::kLine) all += s + "\n";
  if (!s.empty()) all += s + "\n";
  return all;
}

// Polls both pipes with no timeout until each ends, so a child that fills one pipe is not blocked
// while the other is read.
void ChildProcess::readToEnd(std::string *out, std::string *err) {
  out->append(pending_);
  pending_.clear();
  pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
  std::string *sinks[2] = {out, err};
  int *owners[2] = {&output_, &error_};
  int open = (output_ >= 0) + (error_ >= 0);
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(*owners[i]);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

void ChildProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int ChildProcess::waitStatus(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return kTimedOut;  // already reaped: waitpid(-1) would take any child
  const int status = test::waitStatus(pid_, timeout);
  pid_ = -1;  // reaped, or killed and reaped at the deadline
  return status;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  const int status = waitStatus(timeout);
  if (status == kTimedOut) return kTimedOut;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test
}  // namespace tarn
