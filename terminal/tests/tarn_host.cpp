// A stand-in for a terminal program: loads libtarnMt4 by path and drives its
// exports by name, one scenario per run, so tests can use real processes.
//
//   tarn_host LIB write  STORE DELTA WRITER THREADS KINDS COUNT [HOLD]
//   tarn_host LIB read   STORE DELTA WRITERS THREADS KINDS COUNT
//   tarn_host LIB verify STORE DELTA WRITERS THREADS KINDS COUNT [VICTIM ROUNDS]
//   tarn_host LIB unload STORE DELTA dlclose|exit
//   tarn_host LIB deinit STORE DELTA
//   tarn_host LIB hold   STORE DELTA
//
// Every writer thread opens its own handle, registers the shared kinds "K<k>"
// and its own sub-kind "w<writer>t<thread>" under each, and writes COUNT
// values to each sub-kind; the value tells who wrote which slot. With HOLD a
// writer stops after HOLD rounds with its handles open, prints "ready" and
// waits to be killed. "read" reads every series over and over until its
// standard input closes, checking whatever it finds; "verify" checks that
// every value written is there (VICTIM wrote only ROUNDS rounds).
// "unload" leaves two handles open and unloads the library, or ends the
// process, and reports how often "manager.ser" was written.
// "deinit" writes the value "verify" expects for one writer, thread, kind and
// round, but only once a line on its standard input says that another process
// holds the store mutex; it closes the handle while that write waits, from
// another thread, and reports how the calls went.
// "hold" reports whether the segment's address range is held from other
// mappings before the library is loaded, once it is, and after each of two
// rounds of tarn_init and tarn_deinit.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal/tests/TarnLibrary.h"

namespace {

constexpr double kFirstTime = 1600000000.0;  // 2020-09-13, a whole minute

struct Layout {
  std::string store;
  double delta = 60;
  int writers = 1;
  int threads = 1;
  int kinds = 1;
  int count = 1;
};

std::string kindName(int kind) {
  return "K" + std::to_string(kind);
}
std::string subKindName(int writer, int thread) {
  return "w" + std::to_string(writer) + "t" + std::to_string(thread);
}
double timeOf(const Layout &l, int round) {
  return kFirstTime + round * l.delta;
}
double valueOf(int writer, int thread, int kind, int round) {
  return ((writer * 100.0 + thread) * 100.0 + kind) * 100000.0 + round + 1;
}

bool isEmpty(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == 0xB810000000000000ull;
}

std::mutex printMutex;
template <class... Args>
void complain(const char *format, Args... args) {
  std::lock_guard<std::mutex> guard(printMutex);
  std::fprintf(stderr, format, args...);
  std::fputc('\n', stderr);
}

void say(const char *line) {
  std::lock_guard<std::mutex> guard(printMutex);
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Ids of the shared kinds and of one writer thread's sub-kinds; -1 on failure.
bool registerAll(TarnLibrary &lib, int handle, const Layout &l, int writer, int thread,
                 std::vector<int> &kindIds, std::vector<int> &subKindIds) {
  kindIds.assign(l.kinds, -1);
  subKindIds.assign(l.kinds, -1);
  for (int k = 0; k < l.kinds; ++k) {
    kindIds[k] = lib.registerKind(handle, kindName(k).c_str(), 0);
    if (kindIds[k] < 257) return false;
    subKindIds[k] = lib.registerSubKind(handle, kindIds[k], subKindName(writer, thread).c_str(), 0);
    if (subKindIds[k] < 32769) return false;
  }
  return true;
}

// Tells the last of n arriving threads that it is the last.
class Countdown {
 public:
  explicit Countdown(int n) : left(n) {}
  bool arrive() { return left.fetch_sub(1) == 1; }

 private:
  std::atomic<int> left;
};

int write(TarnLibrary &lib, const Layout &l, int writer, int hold) {
  std::atomic<int> failures{0};
  Countdown firstRound(l.threads);
  Countdown held(l.threads);
  const int rounds = hold > 0 ? hold : l.count;
  auto work = [&](int thread) {
    const int handle = lib.init(l.store.c_str(), l.delta);
    std::vector<int> kinds, subKinds;
    if (handle < 4 || !registerAll(lib, handle, l, writer, thread, kinds, subKinds)) {
      complain("writer %d thread %d: init or registration failed", writer, thread);
      ++failures;
    } else {
      for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < l.kinds; ++k) {
          const double value = valueOf(writer, thread, k, round);
          if (lib.setTimedValueSubKind(handle, subKinds[k], timeOf(l, round), value) != 0) {
            complain("writer %d thread %d: write %d failed", writer, thread, round);
            ++failures;
          }
        }
        if (round == 0 && firstRound.arrive()) say("started");
      }
    }
    if (hold > 0) {
      if (held.arrive()) {
        if (failures) {
          say("failed");
          std::_Exit(1);
        }
        say("ready");
      }
      for (;;) pause();
    }
    lib.deinit(handle);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < l.threads; ++t) pool.emplace_back(work, t);
  for (auto &t : pool) t.join();
  return failures ? 1 : 0;
}

// Whatever a reader finds must be nothing yet, or what its writer wrote there.
int read(TarnLibrary &lib, const Layout &l) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> rounds{0};
  auto work = [&] {
    const int handle = lib.init(l.store.c_str(), l.delta);
    if (handle < 4) {
      complain("reader: init failed");
      ++failures;
      return;
    }
    std::vector<double> out(l.count);
    std::vector<std::vector<int>> subKinds(l.writers * l.threads);
    std::vector<int> kinds;
    for (int w = 0; w < l.writers; ++w) {
      for (int t = 0; t < l.threads; ++t) {
        if (!registerAll(lib, handle, l, w, t, kinds, subKinds[w * l.threads + t])) {
          complain("reader: registration failed");
          ++failures;
        }
      }
    }
    // At least one whole round, however early the writers finish under load.
    while (!failures && (!stop || rounds == 0)) {
      for (int k = 0; k < l.kinds; ++k) {
        const int n =
            lib.getTimedValuesKind(handle, kinds[k], timeOf(l, 0), l.delta, l.count, out.data());
        if (n < 0 || n > l.count) {
          complain("reader: kind read gave %d", n);
          ++failures;
        }
        for (int w = 0; w < l.writers; ++w) {
          for (int t = 0; t < l.threads; ++t) {
            const int id = subKinds[w * l.threads + t][k];
            const int got =
                lib.getTimedValuesSubKind(handle, id, timeOf(l, 0), l.delta, l.count, out.data());
            if (got < 0 || got > l.count) {
              complain("reader: sub-kind read gave %d", got);
              ++failures;
              continue;
            }
            for (int r = 0; r < got; ++r) {
              if (!isEmpty(out[r]) && out[r] != valueOf(w, t, k, r)) {
                complain("reader: w%d t%d k%d round %d holds %.17g", w, t, k, r, out[r]);
                ++failures;
              }
            }
          }
        }
      }
      ++rounds;
    }
    lib.deinit(handle);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 2; ++t) pool.emplace_back(work);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  stop = true;
  for (auto &t : pool) t.join();
  std::printf("rounds=%ld\n", rounds.load());
  std::fflush(stdout);
  return failures || rounds == 0 ? 1 : 0;
}

int verify(TarnLibrary &lib, const Layout &l, int victim, int victimRounds) {
  const int handle = lib.init(l.store.c_str(), l.delta);
  if (handle < 4) {
    complain("verify: init failed");
    return 1;
  }
  int failures = 0;
  long checked = 0;
  std::vector<double> out(l.count);
  std::vector<int> kinds, subKinds;
  for (int w = 0; w < l.writers; ++w) {
    const int rounds = w == victim ? victimRounds : l.count;
    for (int t = 0; t < l.threads; ++t) {
      if (!registerAll(lib, handle, l, w, t, kinds, subKinds)) {
        complain("verify: registration failed");
        return 1;
      }
      for (int k = 0; k < l.kinds; ++k) {
        const int got = lib.getTimedValuesSubKind(handle, subKinds[k], timeOf(l, 0), l.delta,
                                                  l.count, out.data());
        if (got != l.count) {
          complain("verify: w%d t%d k%d read gave %d", w, t, k, got);
          ++failures;
          continue;
        }
        for (int r = 0; r < l.count; ++r) {
          const bool ok = r < rounds ? out[r] == valueOf(w, t, k, r) : isEmpty(out[r]);
          if (!ok && failures++ < 10) {
            complain("verify: w%d t%d k%d round %d holds %.17g", w, t, k, r, out[r]);
          }
          ++checked;
        }
      }
    }
  }
  // Every time written to a sub-kind has been folded into its kind.
  for (int k = 0; k < l.kinds; ++k) {
    const int got =
        lib.getTimedValuesKind(handle, kinds[k], timeOf(l, 0), l.delta, l.count, out.data());
    for (int r = 0; r < got; ++r) {
      if (isEmpty(out[r]) && failures++ < 10) complain("verify: kind %d round %d empty", k, r);
    }
    if (got != l.count) {
      complain("verify: kind %d read gave %d", k, got);
      ++failures;
    }
  }
  lib.deinit(handle);
  std::printf("checked=%ld\n", checked);
  std::fflush(stdout);
  return failures ? 1 : 0;
}

// Writes of "manager.ser" in the store folder, seen through inotify.
int watchFd = -1;

int countStoreWrites() {
  int writes = 0;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(watchFd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      if (event->len && std::strcmp(event->name, "manager.ser") == 0 &&
          (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) {
        ++writes;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  return writes;
}

// Runs after the library's own shutdown, having been registered before it
// was loaded.
void reportWritesAtExit() {
  std::printf("writes=%d\n", countStoreWrites());
  std::fflush(stdout);
}

bool storeWritten(const Layout &l) {
  return access((l.store + "/manager.ser").c_str(), F_OK) == 0;
}

int unload(const std::string &libraryPath, const Layout &l, const std::string &how) {
  watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watchFd < 0 ||
      inotify_add_watch(watchFd, l.store.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    complain("unload: no inotify on %s", l.store.c_str());
    return 1;
  }
  if (how == "exit") std::atexit(reportWritesAtExit);
  TarnLibrary lib(libraryPath);
  const int first = lib.init(l.store.c_str(), l.delta);
  const int second = lib.init(l.store.c_str(), l.delta);
  std::vector<int> kinds, subKinds;
  if (first < 4 || second <= first || !registerAll(lib, first, l, 0, 0, kinds, subKinds)) {
    complain("unload: init or registration failed");
    return 1;
  }
  for (int round = 0; round < l.count; ++round) {
    for (int k = 0; k < l.kinds; ++k) {
      const int handle = round % 2 ? first : second;
      if (lib.setTimedValueSubKind(handle, subKinds[k], timeOf(l, round),
                                   valueOf(0, 0, k, round))) {
        complain("unload: write failed");
        return 1;
      }
    }
  }
  if (storeWritten(l)) {
    complain("unload: store written while handles are open");
    return 1;
  }
  if (how == "exit") {
    lib.keepLoaded();
    return 0;
  }
  const bool unloaded = lib.close();
  std::printf("unloaded=%d writes=%d\n", unloaded ? 1 : 0, countStoreWrites());
  std::fflush(stdout);
  return 0;
}

// Whether the thread sleeps in a futex, where a wait for the store mutex
// sleeps; true when the system does not say.
bool sleepsInFutex(long thread) {
  std::ifstream syscallFile("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(syscallFile >> number)) return true;
  return number == SYS_futex;
}

// Runs call on a thread of its own.
template <class Call>
std::future<int> start(Call call) {
  return std::async(std::launch::async, call);
}

// The call's result, or "waits" when it has not returned within ten seconds:
// a call that waits for the store mutex waits for as long as the other
// process holds it.
std::string answerOf(std::future<int> &call) {
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "waits";
  return std::to_string(call.get());
}

bool running(const std::future<int> &call) {
  return call.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

int deinitDuringCall(TarnLibrary &lib, const Layout &l) {
  const int handle = lib.init(l.store.c_str(), l.delta);
  std::vector<int> kinds, subKinds;
  if (handle < 4 || !registerAll(lib, handle, l, 0, 0, kinds, subKinds)) {
    complain("deinit: init or registration failed");
    return 1;
  }
  say("attached");
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }

  std::atomic<long> writerThread{0};
  std::future<int> pendingWrite = start([&] {
    writerThread = syscall(SYS_gettid);
    return lib.setTimedValueSubKind(handle, subKinds[0], timeOf(l, 0), valueOf(0, 0, 0, 0));
  });
  // The write must be inside the call, waiting for the mutex, before the
  // handle goes: a second for it to get there, then until it is seen asleep.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int i = 0; i < 2000 && running(pendingWrite); ++i) {
    if (writerThread != 0 && sleepsInFutex(writerThread)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::future<int> closing = start([&] { return lib.deinit(handle); });
  const std::string closed = answerOf(closing);
  const bool writing = running(pendingWrite);
  // The handle is gone at once, though its store is still attached.
  std::future<int> again = start([&] {
    return lib.setTimedValueSubKind(handle, subKinds[0], timeOf(l, 1), valueOf(0, 0, 0, 1));
  });
  const std::string answeredAgain = answerOf(again);
  std::printf("deinit=%s writing=%d again=%s\n", closed.c_str(), writing ? 1 : 0,
              answeredAgain.c_str());
  std::fflush(stdout);
  std::printf("write=%d\n", pendingWrite.get());
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Whether a page asked for inside the segment's range, without forcing, is
// put elsewhere.
bool segmentRangeHeld() {
  constexpr std::uintptr_t kBase = 0x40000000, kEnd = 0x48000000;
  void *p = mmap(reinterpret_cast<void *>(0x44000000), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, 4096);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at < kBase || at >= kEnd;
}

int hold(const std::string &libraryPath, const Layout &l) {
  std::printf("before=%d", segmentRangeHeld() ? 1 : 0);
  TarnLibrary lib(libraryPath);
  lib.keepLoaded();
  std::printf(" loaded=%d", segmentRangeHeld() ? 1 : 0);
  for (int round = 0; round < 2; ++round) {
    const int handle = lib.init(l.store.c_str(), l.delta);
    const int kind = lib.registerKind(handle, "K", 0);
    const bool written = handle >= 4 && kind > 0 &&
                         lib.setTimedValueKind(handle, kind, timeOf(l, round), round + 1.0) >= 0;
    lib.deinit(handle);
    std::printf(" round%d=%s,%d", round, written ? "ok" : "failed", segmentRangeHeld() ? 1 : 0);
  }
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: tarn_host LIB write|read|verify|unload|deinit|hold STORE DELTA ...\n");
    return 2;
  }
  const std::string libraryPath = argv[1];
  const std::string scenario = argv[2];
  Layout l;
  l.store = argv[3];
  l.delta = std::atof(argv[4]);
  try {
    if (scenario == "hold") return hold(libraryPath, l);
    if (scenario == "deinit") {
      TarnLibrary lib(libraryPath);
      lib.keepLoaded();
      return deinitDuringCall(lib, l);
    }
    if (argc < 6) return 2;
    if (scenario == "unload") {
      l.count = 50;
      return unload(libraryPath, l, argv[5]);
    }
    if (argc < 9) return 2;
    const int who = std::atoi(argv[5]);
    l.threads = std::atoi(argv[6]);
    l.kinds = std::atoi(argv[7]);
    l.count = std::atoi(argv[8]);
    TarnLibrary lib(libraryPath);
    // Like a terminal, the process ends with the library still loaded: a
    // process whose releases were not the store's last keeps its store
    // context until it ends.
    lib.keepLoaded();
    if (scenario == "write") return write(lib, l, who, argc > 9 ? std::atoi(argv[9]) : 0);
    l.writers = who;
    if (scenario == "read") return read(lib, l);
    if (scenario == "verify") {
      return verify(lib, l, argc > 10 ? std::atoi(argv[9]) : -1,
                    argc > 10 ? std::atoi(argv[10]) : 0);
    }
  } catch (const std::exception &e) {
    complain("tarn_host: %s", e.what());
    return 1;
  }
  return 2;
}
