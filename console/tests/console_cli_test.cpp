// Command line, probe, ping and export stub of tarnConsole, run as a user would.
#include <boost/filesystem/operations.hpp>

#include "ConsoleCase.h"

namespace tarn_test {
namespace {

// The library's layout of the description, then one more line end.
const char kHelp[] = R"(tarn console import/export helper:

common options:
  --help                             produce help message

instance options:
  -p [ --path ] arg (=c:\temp\tarn)  path where tarn store series
  -d [ --delta ] arg (=60)           time delta value
  --ping                             probe obtain instance and exit

import options:
  -i [ --import ] arg                source file to import
  -f [ --format ] arg (=csv)         source file format one of [csv, prn]
  -n [ --subKindName ] arg (=test)   sub kind name

export options:
  -e [ --export ] arg                destination file to export

)";

// A header and two bars one minute apart; every import of it prints "imported 2 values".
const char kGoodCsv[] =
    "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>\n"
    "EURUSD,20080115,093000,1.4700,1.4710,1.4690,1.4705\n"
    "EURUSD,20080115,093100,1.4705,1.4712,1.4701,1.4711\n";

// The line every run prints once it has obtained the store, with "@" as the store folder and 60 as
// the default delta; cases put it before their own messages.
const std::string kProbe = "instance obtained for @, 60\n";

// True when the folder has no entries; the working folder exists for the whole case.
bool folderEmpty(const std::string &dir) {
  return boost::filesystem::is_empty(boost::filesystem::path(dir));
}

// The store is saved when the program lets go of it at exit, so manager.ser in the store folder
// proves the run got that far.
auto storeWritten = [](const std::string &, const std::string &store) {
  EXPECT_TRUE(fileExists(store + "/manager.ser"));
};
// These cases bring no input files, so any entry in the working folder was made by the program,
// for example a store folder made before it failed.
auto nothingMade = [](const std::string &cwd, const std::string &) {
  EXPECT_TRUE(folderEmpty(cwd)) << "the run left files in its working folder";
};

// runCase runs each case in a fresh working folder and compares its output, an empty error stream
// and its exit status.
class ConsoleCommandLine : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleCommandLine, WritesItsMessagesAndExits) {
  runCase(GetParam());
}

// Statuses are as a shell sees them: 255 for a bad command line (-1), 254 for no store (-2), 253
// for a refused import (-3). caseName names each test after its case, so names must be unique
// valid test names. --help is checked before any store is obtained, and --ping returns before
// import and export.
INSTANTIATE_TEST_SUITE_P(
    Runs, ConsoleCommandLine,
    testing::Values(
        ConsoleCase{"Help", {"--help"}, {}, kHelp, 0, "UTC", nothingMade},
        // Nothing but the description, whatever else is asked; no store touched.
        ConsoleCase{"HelpWinsOverEverything",
                    {"-p", "@", "--ping", "-i", "a.csv", "--help", "-e", "x"},
                    {},
                    kHelp,
                    0,
                    "UTC",
                    nothingMade},
        ConsoleCase{
            "Ping", {"-p", "@", "--ping"}, {}, kProbe + "ping ok\n", 0, "UTC", storeWritten},
        ConsoleCase{
            "NoCommandStillWritesTheStore", {"--path", "@"}, {}, kProbe, 0, "UTC", storeWritten},
        ConsoleCase{"PingBeforeImport",
                    {"-p", "@", "-i", "a.csv", "--ping"},
                    {{"a.csv", kGoodCsv}},
                    kProbe + "ping ok\n",
                    0,
                    "UTC",
                    [](const std::string &, const std::string &store) {
                      // The store is still saved on exit even though ping returned first.
                      EXPECT_TRUE(fileExists(store + "/manager.ser"));
                      // The import never ran, so no series data was written for a.csv.
                      EXPECT_FALSE(fileExists(store + "/series"));
                    }},
        ConsoleCase{"ExportIsAStub",
                    {"-p", "@", "-e", "out.csv"},
                    {},
                    kProbe + "export not implemented yet\n",
                    0,
                    "UTC",
                    [](const std::string &cwd, const std::string &) {
                      // The stub prints its message and exits with 0, yet writes no file.
                      EXPECT_FALSE(fileExists(cwd + "/out.csv"));
                    }},
        ConsoleCase{"ImportThenExport",
                    {"-e", "out.csv", "-p", "@", "-i", "a.csv"},
                    {{"a.csv", kGoodCsv}},
                    kProbe + "opened a.csv\nimported 2 values\nexport not implemented yet\n",
                    0},
        ConsoleCase{"RefusedImportSkipsExport",
                    {"-p", "@", "-i", "missing.csv", "-e", "out.csv"},
                    {},
                    kProbe + "failed to open file missing.csv\n",
                    253},
        ConsoleCase{"PrnIsRefused",
                    {"-p", "@", "-i", "a.csv", "-f", "prn"},
                    {{"a.csv", kGoodCsv}},
                    kProbe + "only csv format implemented\n",
                    253},
        ConsoleCase{"FormatIsCaseSensitive",
                    {"-p", "@", "--format", "CSV", "--import", "a.csv"},
                    {{"a.csv", kGoodCsv}},
                    kProbe + "only csv format implemented\n",
                    253},
        ConsoleCase{"FormatWithoutImportDoesNothing", {"-p", "@", "-f", "prn"}, {}, kProbe, 0},
        ConsoleCase{"ZeroDelta",
                    {"-p", "@", "-d", "0", "--ping"},
                    {},
                    "exception during get instance: delta must be > 0 (whole seconds)\n",
                    254,
                    "UTC",
                    nothingMade},
        ConsoleCase{"NegativeDelta",
                    {"-p", "@", "--delta", "-5"},
                    {},
                    "exception during get instance: delta must be > 0 (whole seconds)\n",
                    254},
        ConsoleCase{"DeltaNotANumber",
                    {"-p", "@", "-d", "abc"},
                    {},
                    "the argument ('abc') for option '--delta' is invalid: delta is a whole "
                    "number of seconds\n",
                    255,
                    "UTC",
                    nothingMade},
        ConsoleCase{"DeltaBelowOneSecond",
                    {"-p", "@", "-d", "0.5"},
                    {},
                    "the argument ('0.5') for option '--delta' is invalid: delta is a whole "
                    "number of seconds\n",
                    255,
                    "UTC",
                    nothingMade},
        ConsoleCase{"UndeclaredOption",
                    {"-p", "@", "--verbose"},
                    {},
                    "unrecognised option '--verbose'\n",
                    255},
        ConsoleCase{"ImportWithoutFile",
                    {"-p", "@", "--import"},
                    {},
                    "the required argument for option '--import' is missing\n",
                    255},
        ConsoleCase{"DeltaGivenTwice",
                    {"-p", "@", "-d", "60", "-d", "120"},
                    {},
                    "option '--delta' cannot be specified more than once\n",
                    255},
        ConsoleCase{"OtherDeltaInTheProbeLine",
                    {"-p", "@", "-d", "300", "--ping"},
                    {},
                    "instance obtained for @, 300\nping ok\n",
                    0}),
    caseName);

// The default folder and the in-memory store are named the same in every run,
// so their runs stay in this one test and never overlap each other.
TEST(ConsoleSharedNames, DefaultPathIsAFolderInTheWorkingFolder) {
  // No arguments, so the default path and delta are used; the default name contains no "/" here
  // and counts as a relative name, so the store lands in the working folder.
  TempFolder cwd;
  const ConsoleResult r = runConsole({}, cwd.path(), "UTC");
  EXPECT_EQ(r.out, "instance obtained for c:\\temp\\tarn, 60\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The default name is a single entry under the working folder, with manager.ser inside it.
  EXPECT_TRUE(fileExists(cwd / "c:\\temp\\tarn/manager.ser"));
}

TEST(ConsoleSharedNames, EmptyPathKeepsTheStoreInMemory) {
  TempFolder cwd;
  // An empty path prints as nothing between "for" and ", 60"; the store it gives leaves no file
  // behind, so the working folder stays empty.
  const ConsoleResult r = runConsole({"-p", "", "--ping"}, cwd.path(), "UTC");
  EXPECT_EQ(r.out, "instance obtained for , 60\nping ok\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(folderEmpty(cwd.path()));
}

}  // namespace
}  // namespace tarn_test
