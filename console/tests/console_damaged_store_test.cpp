// A "manager.ser" that cannot be read whole refuses the store: the console
// says which file and why, exits 254, and no file of the folder changes.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <map>

#include "ConsoleCase.h"
#include "tests/support/Files.h"

namespace tarn_test {
namespace {

// The column header every imported file must start with; it ends in a line feed so a data line can
// be appended directly.
const std::string kHeader = "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>\n";

using tarn::test::readAll;
using tarn::test::writeAll;

// Every file below the folder with its bytes and mode.
std::map<std::string, std::string> snapshot(const std::string &folder) {
  // Keyed by full path, so comparing two snapshots catches added files, removed files and changed
  // ones alike.
  std::map<std::string, std::string> files;
  for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
    // lstat describes a link itself rather than its target, so a link's mode is recorded as it
    // stands.
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // Mode and bytes are joined into one string, so a change of the permission bits alone also
    // makes two snapshots differ.
    files[it->path().string()] = std::to_string(st.st_mode) + ":" + readAll(it->path().string());
  }
  return files;
}

// One way to damage a sound manager.ser: a label for the trace, the transformation applied to its
// bytes, and the reason the console is expected to print after the file name.
struct Damage {
  const char *what;
  std::function<std::string(const std::string &)> apply;  // sound bytes to damaged ones
  const char *reason;
};

TEST(ConsoleDamagedStore, IsRefusedAndLeftAsItWas) {
  const std::string pointerToNowhere =
      readAll(std::string(TARN_FUZZ_CORPUS_DIR) + "/store_file/crash-pointer-to-nowhere");
  // Pins the corpus file, so a different file fails here rather than later in the message check.
  ASSERT_EQ(pointerToNowhere.size(), 101u);
  const std::vector<Damage> damages = {
      {"a series reference to nowhere", [&](const std::string &) { return pointerToNowhere; },
       "series pointer of an unknown class"},
      {"a refused header",
       [](std::string b) {
         b[4] = 'X';
         return b;
       },
       "not an archive of the store"},
      {"a newer version",
       [](std::string b) {
         b[26] = 6;
         return b;
       },
       "unsupported archive version 6"},
      {"cut in the header", [](const std::string &b) { return b.substr(0, 20); }, "cut short"},
      {"cut after the header", [](const std::string &b) { return b.substr(0, 40); }, "cut short"},
      {"cut half-way", [](const std::string &b) { return b.substr(0, b.size() / 2); },
       "text beyond the file"},
      {"cut by one byte", [](const std::string &b) { return b.substr(0, b.size() - 1); },
       "count beyond the file"},
      {"empty", [](const std::string &) { return std::string(); }, "empty file"},
  };
  // Each damage gets a fresh folder and a fresh store, so no case sees another case's damaged
  // file.
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    TempFolder cwd;
    const std::string store = cwd / "store";
    writeFile(cwd / "a.csv", kHeader + "EURUSD,20080115,143000,1.4700,1.4710,1.4690,1.4705\n");
    // This first import must succeed, because it is what creates the manager.ser that is damaged
    // next.
    ASSERT_EQ(runConsole({"-p", store, "-i", "a.csv"}, cwd.path(), "UTC").status, 0);
    const std::string file = store + "/manager.ser";
    writeAll(file, d.apply(readAll(file)));
    // Taken after the damage is written, so the comparison checks only that the refused run
    // changed nothing.
    const auto before = snapshot(cwd.path());

    const ConsoleResult r = runConsole({"-p", store, "-i", "a.csv"}, cwd.path(), "UTC");
    // The message carries the file's full path and the hint to move it away; exit status 254 goes
    // with a failure to get the instance.
    EXPECT_EQ(r.out, "exception during get instance: cannot read \"" + file + "\": " + d.reason +
                         "; move the file away to start afresh\n");
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(snapshot(cwd.path()), before);
  }
}

}  // namespace
}  // namespace tarn_test
