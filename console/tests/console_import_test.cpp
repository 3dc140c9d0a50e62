// The --import command of tarnConsole as a user sees it: messages, summaries,
// progress lines and exit codes for each kind of file.
#include <ctime>

#include "ConsoleCase.h"

namespace tarn_test {
namespace {

// Has no line end, so cases can append "\n", "\r\n", a trailing blank or padding, and test each of
// them.
const std::string kHeader = "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>";
// Has no line end of its own: when a later file is imported, its "opened" line is expected to
// follow directly on the same line.
const std::string kHeaderMessage =
    "first line must be: <TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>";
// The first output line of every case: the instance line with delta 60, written with the same "@"
// that the arguments pass to -p.
const std::string kProbe = "instance obtained for @, 60\n";
// Two bars one minute apart (09:30 and 09:31 on 2008-01-15); together they are expected to give
// "imported 2 values".
const std::string kBar1 = "EURUSD,20080115,093000,1.4700,1.4710,1.4690,1.4705";
const std::string kBar2 = "EURUSD,20080115,093100,1.4705,1.4712,1.4701,1.4711";
const std::string kGood = kHeader + "\n" + kBar1 + "\n" + kBar2 + "\n";

// A good bar of exactly `length` characters: blanks between TIME and OPEN, so
// a reader that cuts the line short loses the prices.
std::string paddedBar(std::size_t length) {
  // Exactly 23 characters, the last of them the comma after TIME.
  const std::string head = "EURUSD,20080115,093200,";
  const std::string prices = "1.4700,1.4710,1.4690,1.4705";
  // The blanks fill the gap between head (23) and prices (27), so the length must be at least 50;
  // paddedBar(2047) holds 1997 blanks, and paddedBar(2048) is the first length the cases expect to
  // end the file.
  return head + std::string(length - head.size() - prices.size(), ' ') + prices;
}

// `count` one-minute bars from 2008-01-15 00:00 UTC; the bar with index
// `badDate` (if any) gets a date that is no number.
std::string minuteBars(int count, int badDate = -1) {
  std::string text = kHeader + "\n";
  text.reserve(static_cast<std::size_t>(count) * 48);
  for (int i = 0; i < count; ++i) {
    // Bar i is i minutes after 2008-01-15 00:00 UTC; for example, i = 30000 falls 500 hours later,
    // at 2008-02-04 20:00.
    const std::time_t t = 1200355200 + 60 * static_cast<std::time_t>(i);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    // One text fills both the date and time fields, with the comma between them, such as
    // "20080115,000000".
    std::strftime(when, sizeof when, "%Y%m%d,%H%M%S", &tm);
    text += "EURUSD,";
    // "x" replaces both the date and the time, so the bad line has one field fewer than a good
    // one.
    text += i == badDate ? "x" : when;
    text += ",1.4700,1.4710,1.4690,1.4705\n";
  }
  return text;
}

// Each ConsoleCase in the suite becomes one test, named by caseName; runCase does all the work for
// it.
class ConsoleImport : public testing::TestWithParam<ConsoleCase> {};

// Writes the case's files, runs the console and checks its output, as runCase does for every case.
TEST_P(ConsoleImport, WritesItsMessagesAndExits) {
  runCase(GetParam());
}

// ConsoleCase fields as used below: a name, the arguments, the files to write as name and text,
// the expected stdout, then, where given, the exit status and the TZ value. The cases show that a
// missing file or a folder makes the run exit 253 after the earlier files' output, that 20000 bars
// print no progress line while 30000 print one, and that the accepted dates shift with TZ: in
// EST5EDT, 19691231 190000 is the first time accepted.
INSTANTIATE_TEST_SUITE_P(
    Files, ConsoleImport,
    testing::Values(
        ConsoleCase{"TwoBars",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kGood}},
                    kProbe + "opened a.csv\nimported 2 values\n"},
        ConsoleCase{"CrlfLineEnds",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + "\r\n" + kBar1 + "\r\n" + kBar2 + "\r\n"}},
                    kProbe + "opened a.csv\nimported 2 values\n"},
        ConsoleCase{"LastLineWithoutLineFeed",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + "\n" + kBar1 + "\n" + kBar2}},
                    kProbe + "opened a.csv\nimported 2 values\n"},
        ConsoleCase{"HeaderWithTrailingBlank",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + " \n" + kBar1 + "\n"}},
                    kProbe + "opened a.csv\n" + kHeaderMessage},
        ConsoleCase{"EmptyFile",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", ""}},
                    kProbe + "opened a.csv\n" + kHeaderMessage},
        // The header message ends no line: the next file's line follows on it.
        ConsoleCase{
            "WrongHeaderThenSecondFile",
            {"-p", "@", "-i", "bad.csv", "a.csv"},
            {{"bad.csv", "TICKER,DATE,TIME,OPEN,HIGH,LOW,CLOSE\n" + kBar1 + "\n"},
             {"a.csv", kGood}},
            kProbe + "opened bad.csv\n" + kHeaderMessage + "opened a.csv\nimported 2 values\n"},
        ConsoleCase{"MissingFileAfterGoodOne",
                    {"-p", "@", "-i", "a.csv", "missing.csv", "b.csv"},
                    {{"a.csv", kGood}, {"b.csv", kGood}},
                    kProbe + "opened a.csv\nimported 2 values\nfailed to open file missing.csv\n",
                    253},
        // A folder opens as a stream here but can never be read as a file.
        ConsoleCase{"FolderIsNoFile",
                    {"-p", "@", "-i", "a.csv", ".", "b.csv"},
                    {{"a.csv", kGood}, {"b.csv", kGood}},
                    kProbe + "opened a.csv\nimported 2 values\nfailed to open file .\n",
                    253},
        ConsoleCase{"LineMessages",
                    {"-p", "@", "-i", "m.csv"},
                    {{"m.csv", kHeader + "\n" +                                     // 1
                                   kBar1 + "\n" +                                   // 2
                                   "\n" +                                           // 3 blank
                                   kHeader + "\n" +                                 // 4
                                   "EURUSD,20080115,0930,1,1,1,1\n" +               // 5
                                   "EURUSD,20080115,093200,1.47,1.48,1.46\n" +      // 6 six fields
                                   "EURUSD,20080115,093300,abc,1.48,1.46,1.47\n" +  // 7
                                   "EURUSD,20080115,093400,1.47,,1.46,1.47\n" +     // 8 ,,
                                   "EURUSD,20080115,093500,nan,1.48,1.46,1.47\n" +  // 9
                                   "EURUSD,20080115,093600,1.47,1.48,1.46,inf\n" +  // 10
                                   "EURUSD,20080115,093700,1.47,1.48,1.46,1e999\n" +  // 11
                                   "EURUSD,,20080115,093800,1.47,1.48,1.46,1.47\n" +  // 12 good
                                   "EURUSD 20080115\t093900 1.47 1.48 1.46 1.47\n" +  // 13 good
                                   "EURUSD,20080115,094000,1,2,0.5,1.5,x,y\n" +       // 14 good
                                   "EURUSD,15.01.2008,094100,1,1,1,1\n" +             // 15
                                   "EURUSD,20080115,09:42:00,1,1,1,1\n" +             // 16
                                   "EURUSD\n" +                                       // 17
                                   kBar2}},                                           // 18
                    kProbe + "opened m.csv\n"
                             "wrong date in line 3\n"
                             "wrong date in line 4\n"
                             "wrong time in line 5\n"
                             "wrong price in line 6\n"
                             "wrong price in line 7\n"
                             "wrong price in line 8\n"
                             "wrong price in line 9\n"
                             "wrong price in line 10\n"
                             "wrong price in line 11\n"
                             "wrong date in line 15\n"
                             "wrong time in line 16\n"
                             "wrong date in line 17\n"
                             "imported 17 values\n"},
        ConsoleCase{"Line2047IsReadWhole",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + "\n" + paddedBar(2047) + "\n" + kBar2 + "\n"}},
                    kProbe + "opened a.csv\nimported 2 values\n"},
        ConsoleCase{"Line2047WithCrlf",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + "\r\n" + paddedBar(2047) + "\r\n" + kBar2 + "\r\n"}},
                    kProbe + "opened a.csv\nimported 2 values\n"},
        // The long line ends its file silently; the next file is read as usual.
        ConsoleCase{
            "Line2048EndsTheFile",
            {"-p", "@", "-i", "long.csv", "a.csv"},
            {{"long.csv", kHeader + "\n" + kBar1 + "\n" + paddedBar(2048) + "\n" + kBar2 + "\n"},
             {"a.csv", kGood}},
            kProbe + "opened long.csv\nimported 1 values\nopened a.csv\nimported 2 values\n"},
        ConsoleCase{"Line2048AtEndOfFile",
                    {"-p", "@", "-i", "long.csv"},
                    {{"long.csv", kHeader + "\n" + kBar1 + "\n" + paddedBar(2048)}},
                    kProbe + "opened long.csv\nimported 1 values\n"},
        ConsoleCase{"Line2048WithCrlf",
                    {"-p", "@", "-i", "long.csv"},
                    {{"long.csv", kHeader + "\r\n" + kBar1 + "\r\n" + paddedBar(2048) + "\r\n"}},
                    kProbe + "opened long.csv\nimported 1 values\n"},
        ConsoleCase{"Header2048",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + std::string(2048 - kHeader.size(), ' ') + "\n"}},
                    kProbe + "opened a.csv\n" + kHeaderMessage},
        ConsoleCase{"NoProgressAt20000",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", minuteBars(20000)}},
                    kProbe + "opened a.csv\nimported 20000 values\n"},
        ConsoleCase{"OneProgressLineAt30000",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", minuteBars(30000)}},
                    kProbe + "opened a.csv\n30000 lines processed\nimported 30000 values\n"},
        ConsoleCase{"SkippedLineWritesNoProgress",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", minuteBars(30001, 29999)}},
                    kProbe + "opened a.csv\nwrong date in line 30001\nimported 30001 values\n"},
        // The first second that can be converted is 1970-01-01 00:00:00 UTC, the
        // last one 3000-12-31 23:59:59 UTC.
        ConsoleCase{"DateRangeUtc",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + "\n" +                      //
                                   "X,19691231,235959,1,1,1,1\n" +   // 2
                                   "X,19700101,000000,1,1,1,1\n" +   // 3
                                   "X,30001231,235959,1,1,1,1\n" +   // 4
                                   "X,30010101,000000,1,1,1,1\n" +   // 5
                                   "X,00000101,000000,1,1,1,1\n"}},  // 6
                    kProbe + "opened a.csv\nwrong date in line 2\nwrong date in line 5\n"
                             "wrong date in line 6\nimported 5 values\n"},
        ConsoleCase{"DateRangeEastern",
                    {"-p", "@", "-i", "a.csv"},
                    {{"a.csv", kHeader + "\n" +                      //
                                   "X,19691231,185959,1,1,1,1\n" +   // 2
                                   "X,19691231,190000,1,1,1,1\n" +   // 3
                                   "X,30001231,185959,1,1,1,1\n" +   // 4
                                   "X,30001231,190000,1,1,1,1\n"}},  // 5
                    kProbe + "opened a.csv\nwrong date in line 2\nwrong date in line 5\n"
                             "imported 4 values\n",
                    0,
                    "EST5EDT"}),
    caseName);

}  // namespace
}  // namespace tarn_test
