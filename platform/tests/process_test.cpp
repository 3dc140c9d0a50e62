// Process identity judged against real processes: the caller, a child while
// it runs, once it has ended and once it has been reaped, and records that
// only look like it.

#include "platform/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/local_lock.h"

namespace tarn {
namespace {

TEST(ProcessIdentityTest, TheCallerIsItselfAndAlive) {
  const ProcessIdentity self = currentProcessIdentity();
  EXPECT_EQ(self.pid, static_cast<std::int32_t>(getpid()));
  EXPECT_NE(self.startTime, 0u);
  EXPECT_NE(self.pidNamespace, 0u);
  EXPECT_EQ(self.pidNamespace, currentPidNamespace());
  EXPECT_FALSE(processGone(self));

  // A fork() child is another process, not a copy of its parent's identity.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ProcessIdentity own = currentProcessIdentity();
    _exit(own.pid == static_cast<std::int32_t>(getpid()) && own.pid != self.pid &&
                  own.startTime >= self.startTime && !processGone(own) && !processGone(self)
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child that tells its identity, then waits until told to end.
class Child {
 public:
  Child() {
    if (pipe(toChild_) != 0 || pipe(fromChild_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Its own copy of the write end would keep it waiting for ever.
      close(toChild_[1]);
      close(fromChild_[0]);
      const ProcessIdentity self = currentProcessIdentity();
      if (write(fromChild_[1], &self, sizeof self) != sizeof self) _exit(1);
      // Ends when told (the pipe closes) and, should the test fail to say
      // so, after a while on its own.
      pollfd p{toChild_[0], POLLIN, 0};
      poll(&p, 1, 30000);
      _exit(0);
    }
    close(toChild_[0]);
    close(fromChild_[1]);
    if (read(fromChild_[0], &identity, sizeof identity) != sizeof identity) identity = {};
  }
  ~Child() {
    end();
    reap();
    close(toChild_[1]);
    close(fromChild_[0]);
  }

  // Lets it end, and waits until it has: it stays a zombie until reaped.
  void end() {
    if (ended_) return;
    ended_ = true;
    close(toChild_[1]);
    toChild_[1] = -1;
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ProcessIdentity identity;

 private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ended_ = false;
};

TEST(ProcessIdentityTest, AProcessIsGoneOnlyWhenThatIsKnown) {
  Child child;
  ASSERT_GT(child.identity.pid, 0);
  ASSERT_NE(child.identity.startTime, 0u);

  // What a record of the child says, changed one way or another.
  struct Record {
    const char *what;
    ProcessIdentity (*from)(ProcessIdentity);
  };
  const Record records[] = {
      {"as recorded", [](ProcessIdentity p) { return p; }},
      {"start time unknown",
       [](ProcessIdentity p) {
         p.startTime = 0;
         return p;
       }},
      {"another start time: its id taken by a later process",
       [](ProcessIdentity p) {
         ++p.startTime;
         return p;
       }},
      {"recorded in another pid namespace",
       [](ProcessIdentity p) {
         ++p.pidNamespace;
         return p;
       }},
      {"no id",
       [](ProcessIdentity p) {
         p.pid = 0;
         return p;
       }},
      {"a process group's id",
       [](ProcessIdentity p) {
         p.pid = -p.pid;
         return p;
       }},
  };
  // Per stage of the child's life, whether each record reads as gone.
  struct Stage {
    const char *what;
    void (*reach)(Child &);
    bool gone[6];
  };
  const Stage stages[] = {
      {"running", [](Child &) {}, {false, false, true, false, true, true}},
      {"ended, not reaped", [](Child &c) { c.end(); }, {true, true, true, false, true, true}},
      {"reaped", [](Child &c) { c.reap(); }, {true, true, true, false, true, true}},
  };
  for (const Stage &stage : stages) {
    stage.reach(child);
    for (std::size_t i = 0; i < std::size(records); ++i) {
      EXPECT_EQ(processGone(records[i].from(child.identity)), stage.gone[i])
          << stage.what << ", " << records[i].what;
      EXPECT_EQ(processGone(records[i].from(child.identity), currentPidNamespace()), stage.gone[i])
          << stage.what << ", " << records[i].what << ", namespace given";
    }
  }
}

// Defined with static storage and no constructor call: usable by code that
// runs before or after every other static object of the process.
StaticRecursiveLock g_lock;

TEST(StaticRecursiveLockTest, NestsOnOneThreadAndExcludesOthers) {
  g_lock.lock();
  g_lock.lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    g_lock.lock();
    entered = true;
    g_lock.unlock();
  });
  g_lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);  // still held once
  g_lock.unlock();
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace tarn
