// A store folder among other processes and other users: one segment serves a
// folder however it is spelt, and what another user holds is refused by name.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/win.h"
#include "store/tests/AttachTestSupport.h"

namespace tarn {
namespace {

using attachtest::HelperProcess;
using attachtest::StorePath;
using test::TempFolder;

constexpr std::int64_t kJan2008 = 1199145600;

using attachtest::errorText;

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// "store" from inside its parent, its absolute path, and a path through a
// link to its parent name one folder but three segments. While processes of
// one of them hold it, the others are refused, naming the folder; processes
// of the same spelling share it.
TEST(StoreNeighbours, OneFolderIsServedUnderOneSpellingAtATime) {
  TempFolder dir;
  const std::string name = "nb" + std::to_string(::getpid());
  StorePath relative(name);
  StorePath absolute(dir / name);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  StorePath throughLink(dir / "link/" + name);

  HelperProcess first(dir.path()), second(dir.path());
  first.ok("attach " + name + " 60");
  const int kind = first.number("kind K 0");
  first.ok("setk " + std::to_string(kind) + " " + std::to_string(kJan2008) + " 1.5");
  second.ok("attach " + name + " 60");
  EXPECT_EQ(second.ok("users"), "2") << "one spelling, one store";

  for (const StorePath *other : {&absolute, &throughLink}) {
    const std::string error = errorText([&] { Manager::getInstance(other->c_str(), 60); });
    EXPECT_TRUE(contains(error, "store folder \"" + other->str() + "\" is open as \"" + name +
                                    "\" from " + dir.path()))
        << error;
    EXPECT_EQ(g_shmContext, nullptr);
  }
  EXPECT_EQ(first.finish(), 0);
  EXPECT_NE(errorText([&] { Manager::getInstance(absolute.c_str(), 60); }), "<no error>")
      << "the second holder still holds it";
  EXPECT_EQ(second.finish(), 0);

  {
    ManagerPtr m = Manager::getInstance(absolute.c_str(), 60);
    double v = 0;
    m->getTimedValuesKind(Kind(kind), kJan2008, 60, 1, &v);
    EXPECT_EQ(v, 1.5);
    HelperProcess third(dir.path());
    EXPECT_TRUE(contains(third.call("attach " + name + " 60"),
                         "error store folder \"" + name + "\" is open as \"" + absolute.str()));
  }
  HelperProcess fourth(dir.path());
  fourth.ok("attach " + name + " 60");
  EXPECT_EQ(fourth.finish(), 0);
}

// The processes of one spelling all died with the store open: their values
// are only in their segment, which the next opener of that spelling takes
// over and saves. Another spelling is refused until then, since it would open
// the folder without them and be written over by that save.
TEST(StoreNeighbours, AStoreLeftUnsavedKeepsOtherSpellingsOutUntilItIsSaved) {
  TempFolder dir;
  const std::string name = "nb" + std::to_string(::getpid());
  StorePath relative(name);
  StorePath absolute(dir / name);
  {
    HelperProcess killed(dir.path());
    killed.ok("attach " + name + " 60");
    const int kind = killed.number("kind K 0");
    killed.ok("setk " + std::to_string(kind) + " " + std::to_string(kJan2008) + " 1.5");
    killed.kill9();
  }
  const std::string error = errorText([&] { Manager::getInstance(absolute.c_str(), 60); });
  EXPECT_TRUE(contains(error, "store folder \"" + absolute.str() + "\" was open as \"" + name +
                                  "\" from " + dir.path() +
                                  " by processes that ended without saving it"))
      << error;
  EXPECT_EQ(g_shmContext, nullptr);

  HelperProcess saver(dir.path());
  saver.ok("attach " + name + " 60");
  EXPECT_EQ(saver.finish(), 0);
  ManagerPtr m = Manager::getInstance(absolute.c_str(), 60);
  double v = 0;
  m->getTimedValuesKind(Kind(257), kJan2008, 60, 1, &v);
  EXPECT_EQ(v, 1.5);
}

// An id no user of the machine has.
uid_t unusedUid() {
  for (uid_t uid = 54321;; ++uid)
    if (!::getpwuid(uid) && !::getgrgid(uid)) return uid;
}

// A child of another user that holds a named mutex, a named segment and a
// folder of its own until told to end.
class OtherUser {
 public:
  OtherUser(uid_t uid, const std::string &mutexName, const std::string &segmentName,
            const std::string &folder) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe failed");
    // The pipes' ends close with the process that holds them, so either side
    // learns at once that the other is gone.
    pid_ = test::forkChild([&] {
      ::close(ready[0]);
      ::close(done[1]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 2;
      HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
      HANDLE segment =
          CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, 65536,
                             segmentName.c_str());
      if (!mutex || !segment || ::mkdir(folder.c_str(), 0755) != 0) return 3;
      char c = 1;
      if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) < 0) return 4;
      CloseHandle(mutex);
      CloseHandle(segment);
      return 0;
    });
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c;
    holding_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~OtherUser() {
    if (pid_ > 0) finish();
  }
  bool holding() const { return holding_; }
  // Lets the child go and gives its exit status.
  int finish() {
    ::close(done_);
    const int status = test::waitStatus(pid_);
    pid_ = -1;
    return test::exitCode(status);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool holding_ = false;
};

// Another user took the names of our stores' mutex and segment, and made a
// folder where we would keep a store: each is refused with what it is and
// whose, nothing of ours is made there, and once they are gone the stores
// open. A series folder of theirs inside our store fails its save the same way.
TEST(StoreNeighbours, WhatAnotherUserHoldsIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  TempFolder dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const uid_t uid = unusedUid();
  StorePath mutexTaken(dir / "a"), segmentTaken(dir / "b"), theirs(dir / "theirs");
  StorePath ours(dir / "ours");
  OtherUser other(uid, ShmContext::mutexName(mutexTaken.c_str()),
                  ShmContext::segmentName(segmentTaken.c_str()), theirs.str());
  ASSERT_TRUE(other.holding());

  const std::string owner = "belongs to user " + describeUser(uid) + ", not to us";
  const struct {
    const StorePath *store;
    std::string error;
  } cases[] = {
      {&mutexTaken, "shared object \"" +
                        posixObjectPath(ShmContext::mutexName(mutexTaken.c_str()).c_str()) + "\" " +
                        owner},
      {&segmentTaken, "shared object \"" +
                          posixObjectPath(ShmContext::segmentName(segmentTaken.c_str()).c_str()) +
                          "\" " + owner},
      {&theirs, "folder \"" + theirs.str() + "\" " + owner},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.store->str());
    EXPECT_EQ(errorText([&] { Manager::getInstance(c.store->c_str(), 60); }), c.error);
    EXPECT_EQ(g_shmContext, nullptr) << "tried afresh next time";
  }
  EXPECT_TRUE(boost::filesystem::is_empty(theirs.str()));

  ASSERT_EQ(::mkdir(ours.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((ours.str() + "/series").c_str(), 0755), 0);
  ASSERT_EQ(::chown((ours.str() + "/series").c_str(), uid, uid), 0);
  {
    ManagerPtr m = Manager::getInstance(ours.c_str(), 60);
    m->setTimedValueKind(m->registerKind("K", 0), kJan2008, 1.5);
  }
  EXPECT_EQ(Manager::takeReleaseError(), "folder \"" + ours.str() + "/series\" " + owner);
  EXPECT_TRUE(boost::filesystem::is_empty(ours.str() + "/series"));

  EXPECT_EQ(other.finish(), 0);
  for (const StorePath *store : {&mutexTaken, &segmentTaken}) {
    EXPECT_NO_THROW(Manager::getInstance(store->c_str(), 60)) << store->str();
  }
}

// What sits at one of a store's object names and is no object of ours: a
// FIFO, a socket, or a link (here to a file of ours, which must stay as it
// is), and, for root, another user's FIFO. Opening the store is refused with
// what sits there and whose it is; nothing waits (an open of a FIFO for
// reading waits for a writer), which a child with a deadline shows.
TEST(StoreNeighbours, WhatIsNoObjectAtAnObjectNameIsRefusedWithoutWaiting) {
  TempFolder dir;
  const std::string target = dir / "target";
  test::writeAll(target, "keep");
  enum What { kFifo, kSocket, kLink };
  struct Case {
    const char *label;
    std::string (*name)(const char *);
    What what;
    uid_t owner;
  };
  std::vector<Case> cases;
  for (auto name : {&ShmContext::mutexName, &ShmContext::segmentName, &ShmContext::journalName}) {
    cases.push_back({"fifo", name, kFifo, ::geteuid()});
    cases.push_back({"socket", name, kSocket, ::geteuid()});
    cases.push_back({"link", name, kLink, ::geteuid()});
  }
  if (::geteuid() == 0) {
    const uid_t other = unusedUid();
    for (auto name : {&ShmContext::mutexName, &ShmContext::segmentName, &ShmContext::journalName})
      cases.push_back({"their fifo", name, kFifo, other});
  }
  int n = 0;
  for (const Case &c : cases) {
    StorePath store(dir / ("s" + std::to_string(n++)));
    const std::string object = posixObjectPath(c.name(store.c_str()).c_str());
    SCOPED_TRACE(std::string(c.label) + " at " + object);
    int made = -1;
    if (c.what == kFifo) made = ::mkfifo(object.c_str(), 0666);
    if (c.what == kLink) made = ::symlink(target.c_str(), object.c_str());
    if (c.what == kSocket) {
      // Bound under a short name (a socket path has little room), then named.
      const std::string bound = "/dev/shm/tarn-sock-" + std::to_string(::getpid());
      const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, bound.c_str(), sizeof address.sun_path - 1);
      made = ::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address);
      ::close(sock);
      if (made == 0) made = ::rename(bound.c_str(), object.c_str());
    }
    ASSERT_EQ(made, 0);
    ASSERT_EQ(::lchown(object.c_str(), c.owner, c.owner), 0);

    const std::string expected = "shared object \"" + object +
                                 "\" is not a shared-memory object of this store; it belongs to "
                                 "user " +
                                 describeUser(c.owner);
    const pid_t child = test::forkAttachedChild([&] {
      const std::string error = errorText([&] { Manager::getInstance(store.c_str(), 60); });
      if (error != expected || g_shmContext != nullptr) {
        std::fprintf(stderr, "refused with: %s\n", error.c_str());
        return 1;
      }
      return 0;
    });
    EXPECT_EQ(test::waitChild(child), 0) << "-1: still waiting at the deadline";
  }
  EXPECT_EQ(test::readAll(target), "keep");
}

}  // namespace
}  // namespace tarn
