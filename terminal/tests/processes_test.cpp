// Several terminal processes on one store, each a tarn_host run with threads of
// its own; afterwards a fresh process reads everything back from the files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "terminal/tests/TestSupport.h"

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
// process, are released; the second release writes the store, once.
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
    std::string checked;
    EXPECT_EQ(runHost({"verify", store.path, "60", "1", "1", "1", "50"}, &checked), 0);
    EXPECT_EQ(checked, "checked=50\n");
  }
}

}  // namespace
