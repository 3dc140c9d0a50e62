// An import holds the store for its whole command: another process that holds
// the same store and writes meanwhile waits until the import is over, and both
// sets of values are in the store afterwards.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ConsoleProcess.h"
#include "StoreSession.h"
#include "gtest/gtest.h"
#include "store/Types.h"

namespace tarn_test {
namespace {

constexpr std::int64_t kJan15 = 1200407400;  // 2008-01-15 14:30 UTC

// Reads from fd until text contains what (or the stream ends or 20 s pass).
bool readUntil(int fd, std::string &text, const std::string &what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find(what) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return text.find(what) != std::string::npos;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// What the stream holds right now, without waiting.
void readAvailable(int fd, std::string &text) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void readAll(int fd, std::string &text) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
}

bool writeAll(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The console opens the FIFO only once it holds the store mutex; the writer
// end opens as soon as there is a reader.
int openWriterEnd(const std::string &fifo) {
  for (int i = 0; i < 2000; ++i) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The other process: attaches, says "attached", waits for a byte on `go`,
// writes one value (waiting for the mutex), says "written", lets go.
[[noreturn]] void otherProcess(const std::string &store, int go, int report) {
  int code = 0;
  try {
    StoreSession session(store, 60);
    (void)!write(report, "attached\n", 9);
    char c;
    if (read(go, &c, 1) != 1) _exit(3);
    const tarn::SubKind other = session.subKind("USDCHF", "ask");
    session.manager->setTimedValueSubKind(other, tarn::Time(kJan15), 0.8125);
    (void)!write(report, "written\n", 8);
  } catch (...) {
    code = 2;
  }
  _exit(code);
}

TEST(ConsoleConcurrency, OtherProcessWaitsForTheWholeImport) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  const std::string fifo = cwd / "bars.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  int go[2], report[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t other = tarn::test::forkChild([&]() -> int {
    close(go[1]);
    close(report[0]);
    otherProcess(store, go[0], report[1]);
  });
  ASSERT_GE(other, 0);
  close(go[0]);
  close(report[1]);

  std::string reported;
  ASSERT_TRUE(readUntil(report[0], reported, "attached\n"));

  const auto console =
      startConsole({"-p", store, "-n", "bid", "-i", "bars.csv"}, cwd.path(), "UTC");
  const int consoleOut = console->outputFd();
  const int feed = openWriterEnd(fifo);
  ASSERT_GE(feed, 0);
  std::string consoleText;
  ASSERT_TRUE(writeAll(feed,
                       "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>\n"
                       "EURUSD,20080115,143000,1.4700,1.4710,1.4690,1.4705\n"));
  ASSERT_TRUE(readUntil(consoleOut, consoleText, "opened bars.csv\n"));

  // The import holds the mutex while it waits for more lines.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pollfd p{report[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the other process wrote while the import ran";

  ASSERT_TRUE(writeAll(feed, "EURUSD,20080115,143100,1.4705,1.4712,1.4701,1.4711\n"));
  close(feed);
  ASSERT_TRUE(readUntil(report[0], reported, "written\n"));
  // By the time the other process got the mutex, the import had ended.
  readAvailable(consoleOut, consoleText);
  EXPECT_NE(consoleText.find("imported 2 values\n"), std::string::npos);
  readAll(consoleOut, consoleText);
  EXPECT_EQ(consoleText,
            "instance obtained for " + store + ", 60\nopened bars.csv\nimported 2 values\n");
  EXPECT_EQ(console->wait(), 0);
  EXPECT_EQ(tarn::test::waitChild(other), 0);
  close(go[1]);
  close(report[0]);

  ASSERT_TRUE(fileExists(store + "/manager.ser"));
  StoreSession session(store, 60);
  EXPECT_EQ(session.values(session.subKind("EURUSD", "bid"), kJan15, 60, 3),
            (std::vector<double>{1.4705, 1.4711, EMPTY_VALUE}));
  EXPECT_EQ(session.values(session.subKind("USDCHF", "ask"), kJan15, 60, 2),
            (std::vector<double>{0.8125, EMPTY_VALUE}));
}

}  // namespace
}  // namespace tarn_test
