// Fields of one data line: how dates, times and prices are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "console/CsvLine.h"

namespace {

using namespace std::string_literals;

std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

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

// What each price text does to CLOSE: the value bit for bit, or EMPTY_VALUE when
// one of the four reads fails. Pinned before the stream reads were replaced.
TEST_F(CsvLineTest, PricesAreAcceptedAndRefusedAsBefore) {
  const double kEmpty = EMPTY_VALUE;
  const double kMax = std::numeric_limits<double>::max();
  const double kTiny = std::numeric_limits<double>::denorm_min();
  struct PriceCase {
    std::string prices;  // after "EURUSD,20080115,093000,"
    double close;
  };
  const PriceCase cases[] = {
      // A read takes the longest number and leaves the rest for the next one.
      {"1,1,1,4.5abc", 4.5},
      {"1,1,1,1x", 1},
      {"1x,2,3,4", kEmpty},
      {"1-2,3,4", 4},
      {"1.2.3,2,3,4", 3},  // HIGH is ".3", CLOSE the 3
      {"1,1,1,1.2.3", 1.2},
      {"1,1,1,1e5.5", 1e5},
      {"1,1,1,0x1A", 0},
      // Signs, points and leading zeros.
      {"1,1,1,007", 7},
      {"1,1,1,-0", -0.0},
      {"1,1,1,+.5", 0.5},
      {"1,1,1,5.", 5},
      {"1,1,1,-5.e1", -50},
      {"1,1,1,0000000000000000000000000000001.5", 1.5},
      {"1,1,1,.", kEmpty},
      {"1,1,1,+", kEmpty},
      {"1,1,1,-", kEmpty},
      {"1,1,1,+-1", kEmpty},
      {"1,1,1,--1", kEmpty},
      {"1,1,1,-.", kEmpty},
      // Exponents: a letter e with no digits after it spoils the number.
      {"1,1,1,1E5", 1e5},
      {"1,1,1,1e+2", 100},
      {"1,1,1,1e", kEmpty},
      {"1,1,1,1e+", kEmpty},
      {"1,1,1,1e-x", kEmpty},
      {"1e,2,3,4", kEmpty},
      {"1,1,1,e5", kEmpty},
      {"1,1,1,.e1", kEmpty},
      {"1,1,1,1e0000000000000000000000000001", 10},
      {"1,1,1,1e-0000000000000000000000000001", 0.1},
      {"1,1,1,0e999999999999", 0},
      // Range: overflow refuses the number, underflow gives zero or a subnormal.
      {"1,1,1,1e309", kEmpty},
      {"1,1,1,-1e309", kEmpty},
      {"1e400,2,3,4", kEmpty},
      {"1,1e400,3,4", kEmpty},
      {"1,1,1,1.7976931348623157e308", kMax},
      {"1,1,1,1.7976931348623158e308", kMax},
      {"1,1,1,1.7976931348623159e308", kEmpty},
      {"1,1,1,1e-400", 0.0},
      {"1,1,1,-1e-400", -0.0},
      {"1e-400,1,1,2", 2},
      {"1,1,1,4.9406564584124654e-324", kTiny},
      {"1,1,1,3e-324", kTiny},
      {"1,1,1,2e-324", 0.0},
      {"1,1,1,2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      // Correct rounding, ties to even, however many digits.
      {"1,1,1,0.1", 0.1},
      {"1,1,1,1.4705", 1.4705},
      {"1,1,1,9007199254740993", 9007199254740992.0},
      {"1,1,1,1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1,1,1,1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p0},
      {"1,1,1,123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1,1,1,1234567890123456789012345e-10", 1234567890123456789012345e-10},
      {"1,1,1,0.0000000000000000000000000000001", 1e-31},
      // Spellings of NaN and infinity are no numbers.
      {"1,1,1,nan", kEmpty},
      {"1,1,1,inf", kEmpty},
      {"1,1,1,infinity", kEmpty},
      {"-inf,1,1,1", kEmpty},
      // A NUL or a byte above 127 is neither blank nor digit.
      {"1,1,1,\0"
       "4"s,
       kEmpty},
      {"1,1,1,4\0"
       "5"s,
       4},
      {"1,1,1,\xA0"
       "4",
       kEmpty},
  };
  for (const PriceCase &c : cases) {
    const std::string line = "EURUSD,20080115,093000," + c.prices;
    SCOPED_TRACE(testing::PrintToString(line));
    const tarn::CsvLine bar = parse(line);
    ASSERT_EQ(bar.result, tarn::CsvLine::kGood);
    EXPECT_EQ(bar.time, 1200389400);
    EXPECT_EQ(bits(bar.close), bits(c.close)) << bar.close << " for " << c.close;
  }
}

// Dates and times as "%4d%2d%2d" and "%2d%2d%2d" read them (a sign counts in
// the width), then carried as mktime carries them, in UTC.
TEST_F(CsvLineTest, DatesAndTimesAreReadAsBefore) {
  const LineCase cases[] = {
      {"EURUSD,20080115,000000,1,1,1,1", tarn::CsvLine::kGood, 1200355200, 1},
      {"EURUSD,2008115,000000,1,1,1,1", tarn::CsvLine::kGood, 1225843200, 1},
      {"EURUSD,2008011,000000,1,1,1,1", tarn::CsvLine::kGood, 1199145600, 1},
      {"EURUSD,2008011x,000000,1,1,1,1", tarn::CsvLine::kGood, 1199145600, 1},
      {"EURUSD,20080115999,000000,1,1,1,1", tarn::CsvLine::kGood, 1200355200, 1},
      {"EURUSD,2008+1+5,000000,1,1,1,1", tarn::CsvLine::kGood, 1199491200, 1},
      {"EURUSD,2008-1+5,000000,1,1,1,1", tarn::CsvLine::kGood, 1194220800, 1},
      {"EURUSD,2008-1-1,000000,1,1,1,1", tarn::CsvLine::kGood, 1193702400, 1},
      {"EURUSD,20081315,000000,1,1,1,1", tarn::CsvLine::kGood, 1231977600, 1},
      {"EURUSD,20090229,000000,1,1,1,1", tarn::CsvLine::kGood, 1235865600, 1},
      {"EURUSD,20080100,000000,1,1,1,1", tarn::CsvLine::kGood, 1199059200, 1},
      {"EURUSD,20080132,000000,1,1,1,1", tarn::CsvLine::kGood, 1201824000, 1},
      {"EURUSD,200811,000000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,2008,000000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,20080x15,000000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,2008+x15,000000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,+20080115,000000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},  // year 200
      {"EURUSD,20080115,093000,1,1,1,1", tarn::CsvLine::kGood, 1200389400, 1},
      {"EURUSD,20080115,09300,1,1,1,1", tarn::CsvLine::kGood, 1200389400, 1},
      {"EURUSD,20080115,0930000,1,1,1,1", tarn::CsvLine::kGood, 1200389400, 1},
      {"EURUSD,20080115,93000,1,1,1,1", tarn::CsvLine::kGood, 1200690000, 1},
      {"EURUSD,20080115,235960,1,1,1,1", tarn::CsvLine::kGood, 1200441600, 1},
      {"EURUSD,20080115,995999,1,1,1,1", tarn::CsvLine::kGood, 1200715239, 1},
      {"EURUSD,20080115,-1-1-1,1,1,1,1", tarn::CsvLine::kGood, 1200351539, 1},
      {"EURUSD,20080115,+1+1+1,1,1,1,1", tarn::CsvLine::kGood, 1200358861, 1},
      {"EURUSD,20080115,00-100,1,1,1,1", tarn::CsvLine::kGood, 1200355140, 1},
      {"EURUSD,20080115,01+0100,1,1,1,1", tarn::CsvLine::kGood, 1200358810, 1},
      {"EURUSD,20080115,09:30:00,1,1,1,1", tarn::CsvLine::kWrongTime, 0, 0},
      {"EURUSD,20080115,+1+1+,1,1,1,1", tarn::CsvLine::kWrongTime, 0, 0},
      {"EURUSD,20080115,x,1,1,1,1", tarn::CsvLine::kWrongTime, 0, 0},
      {"EURUSD,x,x,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},  // the date is read first
      // The range test comes after the carries.
      {"EURUSD,19700101,000000,1,1,1,1", tarn::CsvLine::kGood, 0, 1},
      {"EURUSD,19700101,0000-1,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,19691231,235959,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,19691231,240000,1,1,1,1", tarn::CsvLine::kGood, 0, 1},
      {"EURUSD,30001231,235959,1,1,1,1", tarn::CsvLine::kGood, 32535215999, 1},
      {"EURUSD,30001231,235960,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
      {"EURUSD,30010101,000000,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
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

// Blanks of every kind separate fields, runs of them count once, and a NUL
// ends the text that sscanf sees (the ticker, the date, the time).
TEST_F(CsvLineTest, FieldsAreSeparatedAsBefore) {
  const double kEmpty = EMPTY_VALUE;
  struct SplitCase {
    std::string line;
    tarn::CsvLine::Result result;
    const char *ticker;
    double close;
  };
  const SplitCase cases[] = {
      {"EURUSD 20080115\t093000\v1\f2\r3\n4", tarn::CsvLine::kGood, "EURUSD", 4},
      {",,EURUSD,,20080115,,093000,,1,,2,,3,,4,,", tarn::CsvLine::kGood, "EURUSD", 4},
      {"  EURUSD  20080115 093000 1 2 3 4  ", tarn::CsvLine::kGood, "EURUSD", 4},
      {"EURUSD,20080115,093000,1,2,3,4,x,y", tarn::CsvLine::kGood, "EURUSD", 4},
      {"EURUSD,20080115,093000,1,2,3,4\r", tarn::CsvLine::kGood, "EURUSD", 4},
      {"EURUSD,20080115,093000,1,2,3", tarn::CsvLine::kGood, "EURUSD", kEmpty},
      {"EURUSD,20080115,093000", tarn::CsvLine::kGood, "EURUSD", kEmpty},
      {"EUR\0USD,20080115,093000,1,2,3,4"s, tarn::CsvLine::kGood, "EUR", 4},
      {"EURUSD,2008\0"
       "0115,093000,1,2,3,4"s,
       tarn::CsvLine::kWrongDate, "", 0},
      {"EURUSD,20080115,0930\0"
       "00,1,2,3,4"s,
       tarn::CsvLine::kWrongTime, "", 0},
      {"\xA0,20080115,093000,1,2,3,4", tarn::CsvLine::kGood, "\xA0", 4},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    const tarn::CsvLine bar = parse(c.line);
    EXPECT_EQ(bar.result, c.result);
    if (c.result != tarn::CsvLine::kGood) continue;
    EXPECT_STREQ(bar.ticker, c.ticker);
    EXPECT_EQ(bar.time, 1200389400);
    EXPECT_EQ(bits(bar.close), bits(c.close));
  }
}

// Every clock time is standard time, in the gap of spring and the doubled hour
// of autumn too, and hours that carry across a change keep it.
TEST_F(CsvLineTest, ClockTimesAroundDaylightSavingChangesAreStandardTime) {
  setenv("TZ", "EST5EDT", 1);
  tzset();
  const LineCase cases[] = {
      {"EURUSD,20080309,023000,1,1,1,1", tarn::CsvLine::kGood, 1205047800, 1},
      {"EURUSD,20081102,013000,1,1,1,1", tarn::CsvLine::kGood, 1225607400, 1},
      {"EURUSD,20080308,480000,1,1,1,1", tarn::CsvLine::kGood, 1205125200, 1},
      {"EURUSD,19700101,000000,1,1,1,1", tarn::CsvLine::kGood, 18000, 1},
      {"EURUSD,19691231,190000,1,1,1,1", tarn::CsvLine::kGood, 0, 1},
      {"EURUSD,19691231,185959,1,1,1,1", tarn::CsvLine::kWrongDate, 0, 0},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.line);
    const tarn::CsvLine bar = parse(c.line);
    EXPECT_EQ(bar.result, c.result);
    if (c.result == tarn::CsvLine::kGood) {
      EXPECT_EQ(bar.time, c.time);
    }
  }
}

}  // namespace
