// Several terminal processes on one store, each a tarn_host run with threads of
// its own; afterwards a fresh process reads everything back from the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "terminal/tests/TestSupport.h"
#include "tests/support/ChildProcess.h"

using tarn::test::ChildProcess;
using testing_support::Host;
using testing_support::runHost;
using testing_support::StoreFolder;

namespace {

// Three writer processes of three threads, two shared kinds, 400 values per
// sub-kind: every thread has a sub-kind of its own under each kind.
const std::string kWriters = "3", kThreads = "3", kKinds = "2", kCount = "400";
constexpr int kValues = 3 * 3 * 2 * 400;

std::vector<std::string> layout(const std::string &scenario, const StoreFolder &store,
                                const std::string &who) {
  return {scenario, store.path, "60", who, kThreads, kKinds, kCount};
}

TEST(HostProcesses, WritersAndAReaderShareOneStore) {
  StoreFolder store;
  Host reader(layout("read", store, kWriters));
  std::vector<std::unique_ptr<Host>> writers;
  for (int w = 0; w < 3; ++w) {
    writers.push_back(std::make_unique<Host>(layout("write", store, std::to_string(w))));
  }
  for (auto &w : writers) EXPECT_EQ(w->wait(), 0);
  reader.closeInput();
  const std::string read = reader.rest();
  EXPECT_EQ(reader.wait(), 0) << read;
  ASSERT_TRUE(store.written());

  std::string checked;
  EXPECT_EQ(runHost(layout("verify", store, kWriters), &checked), 0);
  EXPECT_EQ(checked, "checked=" + std::to_string(kValues) + "\n");
}

TEST(HostProcesses, AWriterKilledMidwayDoesNotStopTheOthers) {
  StoreFolder store;
  // Writer 0 stops after 100 rounds with its handles open and is killed
  // while the others are writing.
  std::vector<std::string> victimArgs = layout("write", store, "0");
  victimArgs.push_back("100");
  Host victim(victimArgs);
  ASSERT_TRUE(victim.waitFor("ready"));

  Host reader(layout("read", store, kWriters));
  std::vector<std::unique_ptr<Host>> writers;
  for (int w = 1; w < 3; ++w) {
    writers.push_back(std::make_unique<Host>(layout("write", store, std::to_string(w))));
  }
  for (auto &w : writers) ASSERT_TRUE(w->waitFor("started"));
  victim.kill9();
  for (auto &w : writers) EXPECT_EQ(w->wait(), 0);
  reader.closeInput();
  const std::string read = reader.rest();
  EXPECT_EQ(reader.wait(), 0) << read;
  // The last live release still writes the store, the victim's values too.
  ASSERT_TRUE(store.written());

  std::vector<std::string> verifyArgs = layout("verify", store, kWriters);
  verifyArgs.push_back("0");
  verifyArgs.push_back("100");
  std::string checked;
  EXPECT_EQ(runHost(verifyArgs, &checked), 0);
  EXPECT_EQ(checked, "checked=" + std::to_string(kValues) + "\n");
}

// Handles still open when the library goes, by dlclose or by the end of the
// process, are released; the second release writes the store, once, and lets
// go of the store's mutex, segment and side section as any last release does.
TEST(HostProcesses, OpenHandlesAreReleasedWhenTheLibraryGoes) {
  const struct {
    const char *how;
    const char *report;
  } cases[] = {
      {"dlclose", "unloaded=1 writes=1\n"},
      {"exit", "writes=1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    StoreFolder store;
    std::string report;
    EXPECT_EQ(runHost({"unload", store.path, "60", c.how}, &report), 0);
    EXPECT_EQ(report, c.report);
    for (const std::string &file : tarn::test::storeObjectFiles(store.path))
      EXPECT_NE(access(file.c_str(), F_OK), 0) << file << " is left";
    std::string checked;
    EXPECT_EQ(runHost({"verify", store.path, "60", "1", "1", "1", "50"}, &checked), 0);
    EXPECT_EQ(checked, "checked=50\n");
  }
}

// The library holds the segment's address range from the moment it is
// loaded into a program that has no hold of its own, and again after every
// store it closed.
TEST(HostProcesses, TheLibraryHoldsTheSegmentRangeFromItsLoad) {
  StoreFolder store;
  std::string report;
  EXPECT_EQ(runHost({"hold", store.path, "60"}, &report), 0);
  EXPECT_EQ(report, "before=0 loaded=1 round0=ok,1 round1=ok,1\n");
}

// The writer end of a FIFO, opened once a reader has opened it (-1 when none
// did within a minute); the reader sees the end when it is closed.
struct FifoFeed {
  explicit FifoFeed(const std::string &fifo) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fd < 0 && std::chrono::steady_clock::now() < end) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  ~FifoFeed() { finish(); }
  void finish() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd = -1;
};

// A handle closed while another thread's call on it waits for the store: the
// close returns at once, the call still finds its store, and the release
// comes after it. The console holds the store mutex for a whole import and
// reads the import from a FIFO, so the call waits for as long as the test
// keeps the FIFO open.
TEST(HostProcesses, DeinitDuringACallReleasesAfterTheCall) {
  std::signal(SIGPIPE, SIG_IGN);  // a program that died shows in its output
  StoreFolder store;
  StoreFolder scratch;
  const std::string fifo = scratch.path + "/bars.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  Host host({"deinit", store.path, "60"});
  ASSERT_TRUE(host.waitFor("attached"));
  ChildProcess console(TARN_CONSOLE_PROGRAM,
                       {"--path", store.path, "--delta", "60", "--import", fifo});
  FifoFeed feed(fifo);
  ASSERT_GE(feed.fd, 0);
  ASSERT_EQ(console.line(), "instance obtained for " + store.path + ", 60");
  // The import takes the store mutex before it opens its files.
  ASSERT_EQ(console.line(), "opened " + fifo);

  ASSERT_TRUE(host.send("go\n"));
  EXPECT_EQ(host.line(), "deinit=0 writing=1 again=-1");

  const std::string header = "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>\n";
  EXPECT_EQ(write(feed.fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  feed.finish();
  EXPECT_EQ(console.rest(), "imported 0 values\n");
  EXPECT_EQ(console.wait(), 0);
  EXPECT_EQ(host.rest(), "write=0\n");
  EXPECT_EQ(host.wait(), 0);

  // The store was written by the last release, after the write.
  ASSERT_TRUE(store.written());
  std::string checked;
  EXPECT_EQ(runHost({"verify", store.path, "60", "1", "1", "1", "1"}, &checked), 0);
  EXPECT_EQ(checked, "checked=1\n");
}

}  // namespace
