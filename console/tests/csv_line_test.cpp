// Fields of one data line: how dates, times and prices are read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "console/CsvLine.h"

namespace {

struct LineCase {
  const char *line;
  tarn::CsvLine::Result result;
  std::int64_t time;  // when good
  double close;       // when good; EMPTY_VALUE for no price
};

class CsvLineTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  tarn::CsvLine parse(std::string text) {
    buffer.assign(text.begin(), text.end());
    buffer.push_back('\0');
    return parser.parse(buffer.data(), text.size());
  }
  tarn::CsvLineParser parser;
  std::vector<char> buffer;
};

TEST_F(CsvLineTest, ReadsFieldsAsFormattedInputDoes) {
  const double kEmpty = EMPTY_VALUE;
  const LineCase cases[] = {
      {"EURUSD,20080115,093000,1.47,1.48,1.46,1.4705", tarn::CsvLine::kGood, 1200389400, 1.4705},
      // Each number starts where the previous one stopped, inside a field too.
      {"EURUSD,20080115,093000,1.47,1.48,1.46-1.476", tarn::CsvLine::kGood, 1200389400, -1.476},
      {"EURUSD,20080115,093000,1,2,3,4abc", tarn::CsvLine::kGood, 1200389400, 4},
      {"EURUSD,20080115,093000,1,2,3,.5,9", tarn::CsvLine::kGood, 1200389400, 0.5},
      {"EURUSD,20080115,093000,1,2,3,+4e-1", tarn::CsvLine::kGood, 1200389400, 0.4},
      // No number, so no price: the spellings of NaN and infinity included.
      {"EURUSD,20080115,093000,1,2,3,nan", tarn::CsvLine::kGood, 1200389400, kEmpty},
      {"EURUSD,20080115,093000,1,2,3,NAN", tarn::CsvLine::kGood, 1200389400, kEmpty},
      {"EURUSD,20080115,093000,inf,2,3,4", tarn::CsvLine::kGood, 1200389400, kEmpty},
      {"EURUSD,20080115,093000,1,2,3,-infinity", tarn::CsvLine::kGood, 1200389400, kEmpty},
      {"EURUSD,20080115,093000,1,2,3,1e400", tarn::CsvLine::kGood, 1200389400, kEmpty},
      {"EURUSD,20080115,093000,1,2,3", tarn::CsvLine::kGood, 1200389400, kEmpty},
      {"EURUSD,20080115,093000,x,2,3,4", tarn::CsvLine::kGood, 1200389400, kEmpty},
      // Width-limited integers: the date and time fields need not be 8 and 6 long.
      {"EURUSD,2008115,093000,1,1,1,1", tarn::CsvLine::kGood, 1225877400, 1},
      // Out-of-range fields carry into the next month, year or day.
      {"EURUSD,20081315,093000,1,1,1,1", tarn::CsvLine::kGood, 1232011800, 1},
      {"EURUSD,20080132,000000,1,1,1,1", tarn::CsvLine::kGood, 1201824000, 1},
      {"EURUSD,20080115,240000,1,1,1,1", tarn::CsvLine::kGood, 1200441600, 1},
      {"EURUSD,200801,093000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,x20080115,093000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD", tarn::CsvLine::kWrongDate, 0, 0},
      {"", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,20080115", tarn::CsvLine::kWrongTime, 0, 0},
      {"EURUSD,20080115,09300x,1,1,1,1", tarn::CsvLine::kGood, 1200389400, 1},
      {"EURUSD,20080115,0930,1,1,1,1", tarn::CsvLine::kWrongTime, 0, 0},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.line);
    const tarn::CsvLine bar = parse(c.line);
    EXPECT_EQ(bar.result, c.result);
    if (c.result != tarn::CsvLine::kGood) continue;
    EXPECT_STREQ(bar.ticker, "EURUSD");
    EXPECT_EQ(bar.time, c.time);
    EXPECT_EQ(bar.close, c.close);
  }
}

TEST_F(CsvLineTest, SummerDateIsStandardTime) {
  setenv("TZ", "EST5EDT", 1);
  tzset();
  // 2008-07-15 09:30 New York standard time is 14:30 UTC.
  EXPECT_EQ(parse("EURUSD,20080715,093000,1,1,1,1").time, 1216132200);
  EXPECT_EQ(parse("EURUSD,20080115,093000,1,1,1,1").time, 1200407400);
}

}  // namespace
