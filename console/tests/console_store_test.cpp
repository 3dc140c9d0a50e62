// What tarnConsole leaves in the store: values at their times under the
// --delta shift, "manager.ser", and what is kept when the store fails.
#include <sys/stat.h>
#include <unistd.h>

#include "ConsoleCase.h"
#include "StoreSession.h"
#include "store/Types.h"

namespace tarn_test {
namespace {

const std::string kHeader = "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>\n";
// 2008-01-15 14:30 UTC: 09:30 in New York in winter.
constexpr std::int64_t kJan15 = 1200407400;
// 2008-07-15 14:30 UTC: 09:30 New York standard time, 10:30 by its summer clock.
constexpr std::int64_t kJul15 = 1216132200;

void expectRun(const std::vector<std::string> &args, const std::string &cwd, const std::string &tz,
               const std::string &output, int status) {
  const ConsoleResult r = runConsole(args, cwd, tz);
  EXPECT_EQ(r.out, output);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, status);
}

TEST(ConsoleStore, ImportedValuesAreReadBackAtTheirTimes) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  writeFile(cwd / "a.csv", kHeader +
                               "EURUSD,20080115,093000,1.4700,1.4710,1.4690,1.4705\n"
                               "EURUSD,20080115,093100,1.4705,1.4712,1.4701,1.4711\n"
                               "EURUSD,20080715,093000,1.5800,1.5810,1.5790,1.5900\n"
                               "GBPUSD,20080115,093000,1.9600,1.9610,1.9590,1.9605\n");
  expectRun({"-p", store, "-n", "bid", "-i", "a.csv"}, cwd.path(), "EST5EDT",
            "instance obtained for " + store + ", 60\nopened a.csv\nimported 4 values\n", 0);
  ASSERT_TRUE(fileExists(store + "/manager.ser"));

  StoreSession session(store, 60);
  const tarn::SubKind eur = session.subKind("EURUSD", "bid");
  const tarn::SubKind gbp = session.subKind("GBPUSD", "bid");
  EXPECT_EQ(session.shift(eur), 60);
  EXPECT_EQ(session.shift(gbp), 60);
  EXPECT_EQ(session.values(eur, kJan15 - 60, 60, 4),
            (std::vector<double>{EMPTY_VALUE, 1.4705, 1.4711, EMPTY_VALUE}));
  // The summer bar counts as standard time: an hour later than its clock.
  EXPECT_EQ(session.values(eur, kJul15 - 3600, 3600, 2), (std::vector<double>{EMPTY_VALUE, 1.59}));
  EXPECT_EQ(session.values(gbp, kJan15, 60, 2), (std::vector<double>{1.9605, EMPTY_VALUE}));
}

// The shift is the --delta given, even when the store, read from its folder,
// keeps the delta it was made with.
TEST(ConsoleStore, ShiftIsTheDeltaOption) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  expectRun({"-p", store, "--ping"}, cwd.path(), "UTC",
            "instance obtained for " + store + ", 60\nping ok\n", 0);
  writeFile(cwd / "b.csv", kHeader + "USDJPY,20080115,143000,107.10,107.20,107.00,107.15\n");
  expectRun({"-p", store, "-d", "120", "-i", "b.csv"}, cwd.path(), "UTC",
            "instance obtained for " + store + ", 120\nopened b.csv\nimported 1 values\n", 0);

  StoreSession session(store, 60);
  const tarn::SubKind jpy = session.subKind("USDJPY", "test");
  EXPECT_EQ(session.shift(jpy), 120);
  EXPECT_EQ(session.values(jpy, kJan15, 60, 2), (std::vector<double>{107.15, EMPTY_VALUE}));
}

// A line without a price still writes its time: the slot holds nothing after.
TEST(ConsoleStore, WrongPriceEmptiesItsSlot) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  writeFile(cwd / "a.csv", kHeader +
                               "EURUSD,20080115,143000,1.4700,1.4710,1.4690,1.4705\n"
                               "EURUSD,20080115,143100,1.4705,1.4712,1.4701,1.4711\n");
  writeFile(cwd / "b.csv", kHeader + "EURUSD,20080115,143000,1.4700,1.4710,1.4690\n");
  expectRun({"-p", store, "-i", "a.csv", "b.csv"}, cwd.path(), "UTC",
            "instance obtained for " + store +
                ", 60\nopened a.csv\nimported 2 values\nopened b.csv\n"
                "wrong price in line 2\nimported 1 values\n",
            0);

  StoreSession session(store, 60);
  EXPECT_EQ(session.values(session.subKind("EURUSD", "test"), kJan15, 60, 2),
            (std::vector<double>{EMPTY_VALUE, 1.4711}));
}

// The store throws in the middle of an import (the series folder of the second
// ticker cannot be made): the failure is reported, the exit code is -4, and
// the values written before it are saved with the store.
// A store that cannot be saved when the console lets go of it (here its
// series folder is a link to nowhere, as a full disk would fail it too): the
// console says so and exits 251, nothing is written, and the values stay in
// shared memory for the next user, who saves them.
TEST(ConsoleStore, StoreThatCannotBeSavedSaysSoAndKeepsItsValues) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(symlink("nowhere", (store + "/series").c_str()), 0);
  writeFile(cwd / "a.csv", kHeader +
                               "EURUSD,20080115,143000,1.4700,1.4710,1.4690,1.4705\n"
                               "EURUSD,20080115,143100,1.4705,1.4712,1.4701,1.4711\n");
  const ConsoleResult r = runConsole({"-p", store, "-i", "a.csv"}, cwd.path(), "UTC");
  const std::string expected =
      "instance obtained for " + store + ", 60\nopened a.csv\nimported 2 values\nstore not saved: ";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
  EXPECT_EQ(r.out.find('\n', expected.size()), r.out.size() - 1);
  EXPECT_NE(r.err.find("tarn: saving the store at " + store + " failed"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, 251);
  EXPECT_FALSE(fileExists(store + "/manager.ser"));

  ASSERT_EQ(unlink((store + "/series").c_str()), 0);
  const ConsoleResult ping = runConsole({"-p", store, "--ping"}, cwd.path(), "UTC");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_NE(ping.err.find("taken over"), std::string::npos) << ping.err;
  ASSERT_TRUE(fileExists(store + "/manager.ser"));

  StoreSession session(store, 60);
  EXPECT_EQ(session.values(session.subKind("EURUSD", "test"), kJan15, 60, 3),
            (std::vector<double>{1.4705, 1.4711, EMPTY_VALUE}));
}

TEST(ConsoleStore, DeltaOtherThanTheLiveStores) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  StoreSession holder(store, 60);
  expectRun({"-p", store, "-d", "120", "--ping"}, cwd.path(), "UTC",
            "exception during get instance: manager already exists with different delta\n", 254);
  expectRun({"-p", store, "--ping"}, cwd.path(), "UTC",
            "instance obtained for " + store + ", 60\nping ok\n", 0);
}

TEST(ConsoleStore, BundledExample) {
  TempFolder cwd;
  const std::string store = cwd / "store";
  const std::string example = std::string(TARN_EXAMPLES_DIR) + "/prices.csv";
  expectRun({"-p", store, "-i", example}, cwd.path(), "UTC",
            "instance obtained for " + store + ", 60\nopened " + example + "\nimported 50 values\n",
            0);

  StoreSession session(store, 60);
  const std::int64_t first = 1710495000;  // 2024-03-15 09:30 UTC
  const std::vector<double> eur = session.values(session.subKind("EURUSD", "test"), first, 60, 26);
  const std::vector<double> gbp = session.values(session.subKind("GBPUSD", "test"), first, 60, 26);
  ASSERT_EQ(eur.size(), 26u);
  ASSERT_EQ(gbp.size(), 26u);
  EXPECT_EQ(eur[0], 1.08912);
  EXPECT_EQ(eur[24], 1.08943);
  EXPECT_EQ(eur[25], EMPTY_VALUE);
  EXPECT_EQ(gbp[0], 1.27390);
  EXPECT_EQ(gbp[24], 1.27332);
}

}  // namespace
}  // namespace tarn_test
