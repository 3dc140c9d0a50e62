#include "tests/support/KillPoint.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TARN_KILL_POINT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARN_KILL_POINT_TSAN 1
#endif
#endif

namespace tarn {
namespace test {

namespace {

// What a child gives when it cannot be traced, instead of stopping untraced
// for good at its raise(SIGSTOP).
constexpr int kUntraceable = 97;

[[noreturn]] void fail(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool ended(int status) {
  return WIFEXITED(status) || WIFSIGNALED(status);
}

// Kills the child once the timeout passes, unless it was marked ended first.
// The child is marked ended before it is reaped, so its pid, which another
// process could be given after that, is never killed.
class Deadline {
 public:
  Deadline(pid_t pid, std::chrono::milliseconds timeout)
      : thread_([this, pid, timeout] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!changed_.wait_for(lock, timeout, [this] { return ended_; })) {
            fired_ = true;
            ::kill(pid, SIGKILL);
          }
        }) {}
  ~Deadline() {
    markEnded();
    thread_.join();
  }
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;

  void markEnded() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

// The child's next stop or end, the end reaped.
int nextStatus(pid_t pid, Deadline &deadline) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT) != 0)
    if (errno != EINTR) fail("waitid");
  if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
    deadline.markEnded();
  int status = 0;
  while (::waitpid(pid, &status, 0) != pid)
    if (errno != EINTR) fail("waitpid");
  if (ended(status)) deadline.markEnded();
  return status;
}

// A stop for a stop signal that is a group-stop, not the signal's delivery;
// such a stop has no signal information.
bool groupStop(pid_t pid, int status) {
  const int sig = WSTOPSIG(status);
  if (sig != SIGSTOP && sig != SIGTSTP && sig != SIGTTIN && sig != SIGTTOU) return false;
  siginfo_t info{};
  return ::ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0 && errno == EINVAL;
}

// The signal the child stopped for, to deliver when it goes on; 0 for none.
int signalToPass(pid_t pid, int status) {
  return groupStop(pid, status) ? 0 : WSTOPSIG(status);
}

class Tracee {
 public:
  Tracee(pid_t pid, std::uintptr_t entry, std::chrono::milliseconds timeout)
      : pid_(pid), entry_(entry), deadline_(pid, timeout) {}
  ~Tracee() {
    if (reaped_) return;
    // No throwing here: the status is not wanted, only the child gone.
    deadline_.markEnded();
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) == pid_ ? !ended(status) : errno == EINTR) {
    }
  }
  Tracee(const Tracee &) = delete;
  Tracee &operator=(const Tracee &) = delete;

  // False once the child has ended, its status kept.
  bool next() {
    status_ = nextStatus(pid_, deadline_);
    reaped_ = ended(status_);
    return !reaped_;
  }
  int status() const { return status_; }
  bool reaped() const { return reaped_; }
  bool timedOut() { return deadline_.fired(); }

  // A request that finds the child gone (killed at the deadline) is false.
  bool request(__ptrace_request what, void *address, void *data) {
    errno = 0;
    if (::ptrace(what, pid_, address, data) == -1 && errno != 0) {
      if (errno == ESRCH) return false;
      fail("ptrace");
    }
    return true;
  }
  bool resume(__ptrace_request how, int sig) {
    return request(how, nullptr, reinterpret_cast<void *>(static_cast<std::uintptr_t>(sig)));
  }

  // Replaces the entry's first byte with int3 (or puts it back), through the
  // aligned word that holds it, which never crosses into an unmapped page.
  bool setBreakpoint(bool on) {
    const std::uintptr_t at = entry_ & ~std::uintptr_t{7};
    const unsigned shift = static_cast<unsigned>(entry_ - at) * 8;
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKTEXT, pid_, reinterpret_cast<void *>(at), nullptr);
    if (errno == ESRCH) return false;
    if (errno != 0) throw std::invalid_argument("KillPoint: the entry is not mapped in the child");
    auto bits = static_cast<std::uint64_t>(word);
    if (on) original_ = static_cast<std::uint8_t>(bits >> shift);
    const std::uint64_t byte = on ? 0xCC : original_;
    bits = (bits & ~(std::uint64_t{0xFF} << shift)) | (byte << shift);
    return request(PTRACE_POKETEXT, reinterpret_cast<void *>(at),
                   reinterpret_cast<void *>(static_cast<std::uintptr_t>(bits)));
  }

  // Whether the stop is the breakpoint's trap; if so the instruction pointer
  // is moved back onto the entry, to run its real first instruction.
  bool atBreakpoint() {
    if (WSTOPSIG(status_) != SIGTRAP) return false;
    user_regs_struct regs{};
    if (!request(PTRACE_GETREGS, nullptr, &regs)) return false;
    if (regs.rip != entry_ + 1) return false;
    regs.rip = entry_;
    return request(PTRACE_SETREGS, nullptr, &regs);
  }

  // One instruction further. A signal that comes first is delivered on the
  // way, so the step may end at its handler's first instruction.
  bool step() {
    int sig = 0;
    for (;;) {
      if (!resume(PTRACE_SINGLESTEP, sig) || !next()) return false;
      if (WSTOPSIG(status_) == SIGTRAP) return true;
      sig = signalToPass(pid_, status_);
    }
  }

  // The instruction and stack pointers where it stopped; false when gone.
  bool registers(std::uintptr_t &ip, std::uintptr_t &sp) {
    user_regs_struct regs{};
    if (!request(PTRACE_GETREGS, nullptr, &regs)) return false;
    ip = regs.rip;
    sp = regs.rsp;
    return true;
  }
  // The word at address in the child.
  bool peek(std::uintptr_t address, std::uintptr_t &word) {
    errno = 0;
    const long value = ::ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void *>(address), nullptr);
    if (errno != 0) return false;
    word = static_cast<std::uintptr_t>(value);
    return true;
  }

  // Kills it where it is and reaps it.
  void kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    while (next()) {
    }
  }

 private:
  pid_t pid_;
  std::uintptr_t entry_;
  Deadline deadline_;
  int status_ = 0;
  bool reaped_ = false;
  std::uint8_t original_ = 0;
};

// Steps from the entry it stands on until the call returns to its caller;
// -1 when the child went first.
long stepsToReturn(Tracee &child) {
  std::uintptr_t ip, sp, back;
  if (!child.registers(ip, sp) || !child.peek(sp, back)) return -1;
  for (long steps = 0;; ++steps) {
    std::uintptr_t at, now;
    if (!child.registers(at, now)) return -1;
    if (at == back && now == sp + sizeof(std::uintptr_t)) return steps;
    if (!child.step()) return -1;
  }
}

// nth == 0: run to the end, counting. returnSteps: at the nth entry, count
// the steps to its return instead of stepping point.steps.
KillOutcome trace(const KillPoint &point, const std::function<int()> &body,
                  std::chrono::milliseconds timeout, long *returnSteps = nullptr) {
  if (const std::string why = killPointsUnsupported(); !why.empty())
    throw std::runtime_error("KillPoint: " + why);
  const pid_t pid = forkChild([&body] {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return kUntraceable;
    ::raise(SIGSTOP);
    return body();
  });
  if (pid < 0) fail("fork");
  KillOutcome outcome;
  Tracee child(pid, reinterpret_cast<std::uintptr_t>(point.entry), timeout);
  // Where the child ended by itself, or a request found it gone.
  const auto finish = [&] {
    child.kill();
    outcome.status = child.timedOut() ? kTimedOut : child.status();
    return outcome;
  };
  // Its raise(SIGSTOP), which is not passed on.
  while (child.next() && WSTOPSIG(child.status()) != SIGSTOP)
    if (!child.resume(PTRACE_CONT, signalToPass(pid, child.status()))) break;
  if (child.reaped() && !child.timedOut())
    throw std::runtime_error("KillPoint: the child could not be traced");
  // Should this process die, its child must not run on with a breakpoint.
  const auto options = reinterpret_cast<void *>(static_cast<std::uintptr_t>(PTRACE_O_EXITKILL));
  if (child.reaped() || !child.request(PTRACE_SETOPTIONS, nullptr, options) ||
      !child.setBreakpoint(true) || !child.resume(PTRACE_CONT, 0))
    return finish();
  while (child.next()) {
    if (!child.atBreakpoint()) {
      if (!child.resume(PTRACE_CONT, signalToPass(pid, child.status()))) break;
      continue;
    }
    ++outcome.entriesSeen;
    // Recursion and the steps must not meet the breakpoint again.
    if (!child.setBreakpoint(false)) break;
    if (outcome.entriesSeen == point.nth && returnSteps != nullptr) {
      *returnSteps = stepsToReturn(child);
      return finish();
    }
    if (outcome.entriesSeen == point.nth) {
      bool running = true;
      for (long i = 0; running && i < point.steps; ++i) running = child.step();
      if (!running) break;
      child.kill();
      outcome.killed = true;
      outcome.status = child.status();
      return outcome;
    }
    if (!child.step() || !child.setBreakpoint(true) || !child.resume(PTRACE_CONT, 0)) break;
  }
  return finish();
}

// Whether a defined symbol (of object, when named) starts at address.
bool definedAt(void *address, const char *object) {
  Dl_info info{};
  void *entry = nullptr;
  if (::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || !entry || info.dli_saddr != address)
    return false;
  const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
  return symbol->st_shndx != SHN_UNDEF &&
         (!object || (info.dli_fname && std::strcmp(object, info.dli_fname) == 0));
}

std::string probe() {
#if !defined(__x86_64__)
  return "kill points are written for x86-64 only";
#elif defined(TARN_KILL_POINT_TSAN)
  return "kill points are not supported under ThreadSanitizer";
#else
  const pid_t pid = forkChild([] {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return kUntraceable;
    ::raise(SIGSTOP);
    return 0;
  });
  if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
  int status = 0;
  while (::waitpid(pid, &status, 0) != pid)
    if (errno != EINTR) return std::string("waitpid failed: ") + std::strerror(errno);
  if (!WIFSTOPPED(status)) {
    return exitCode(status) == kUntraceable ? "ptrace(PTRACE_TRACEME) is denied here"
                                            : "a child to trace ended at once";
  }
  std::string why;
  errno = 0;
  const auto code = reinterpret_cast<void *>(&probe);
  if (::ptrace(PTRACE_PEEKTEXT, pid, code, nullptr) == -1 && errno != 0)
    why = std::string("ptrace(PTRACE_PEEKTEXT) failed: ") + std::strerror(errno);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) != pid && errno == EINTR) {
  }
  return why;
#endif
}

}  // namespace

std::string killPointsUnsupported() {
  static const std::string why = probe();
  return why;
}

KillOutcome runAndKillAt(const KillPoint &point, const std::function<int()> &body,
                         std::chrono::milliseconds timeout) {
  if (point.nth < 1 || point.steps < 0)
    throw std::invalid_argument("KillPoint: nth counts from 1 and steps from 0");
  return trace(point, body, timeout);
}

long countEntries(const void *entry, const std::function<int()> &body,
                  std::chrono::milliseconds timeout) {
  const KillOutcome outcome = trace(KillPoint{entry, 0, 0}, body, timeout);
  return exitCode(outcome.status) == 0 ? outcome.entriesSeen : -1;
}

long stepsInCall(const void *entry, long nth, const std::function<int()> &body,
                 std::chrono::milliseconds timeout) {
  if (nth < 1) throw std::invalid_argument("KillPoint: nth counts from 1");
  long steps = -1;
  trace(KillPoint{entry, nth, 0}, body, timeout, &steps);
  return steps;
}

const void *definitionOf(const char *mangledName) {
  // The global lookup's answer, unless that is the program's PLT stub: the
  // program's symbol for it is undefined, with the stub's address as value.
  void *found = ::dlsym(RTLD_DEFAULT, mangledName);
  if (found && definedAt(found, nullptr)) return found;
  // Else the first library, in lookup order, that defines it itself.
  std::vector<std::string> libraries;
  ::dl_iterate_phdr(
      [](dl_phdr_info *object, std::size_t, void *names) {
        if (object->dlpi_name && object->dlpi_name[0])
          static_cast<std::vector<std::string> *>(names)->emplace_back(object->dlpi_name);
        return 0;
      },
      &libraries);
  for (const std::string &library : libraries) {
    void *handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) continue;
    found = ::dlsym(handle, mangledName);
    const bool own = found && definedAt(found, library.c_str());
    ::dlclose(handle);
    if (own) return found;
  }
  return nullptr;
}

}  // namespace test
}  // namespace tarn
