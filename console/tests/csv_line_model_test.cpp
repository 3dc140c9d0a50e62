// The line parser against the model of how lines were first read: random lines
// built from the texts where the two could part, and clock times of many days
// in time zones whose offsets change in every way the zone files know.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "CsvLineModel.h"
#include "console/CsvLine.h"

namespace {

std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Parses one line with the parser and with the model, each in its own buffer,
// and compares everything a caller uses.
class ModelCheck {
 public:
  void expectSame(const std::string &line) {
    std::vector<char> a(line.begin(), line.end()), b(line.begin(), line.end());
    a.push_back('\0');
    b.push_back('\0');
    const tarn::CsvLine got = parser.parse(a.data(), line.size());
    const tarn::CsvLine want = model.parse(b.data(), line.size());
    ++lines;
    if (got.result == want.result && std::strcmp(got.ticker, want.ticker) == 0 &&
        (want.result != tarn::CsvLine::kGood ||
         (got.time == want.time && bits(got.close) == bits(want.close)))) {
      return;
    }
    ADD_FAILURE() << "line " << testing::PrintToString(line) << ": result " << got.result
                  << " (model " << want.result << "), ticker \"" << got.ticker << "\" (model \""
                  << want.ticker << "\"), time " << got.time.value << " (model " << want.time.value
                  << "), close " << got.close << " (model " << want.close << ")";
    ++failures;
  }
  tarn::CsvLineParser parser;
  tarn_test::CsvLineModel model;
  int lines = 0;
  int failures = 0;
};

class Tz {
 public:
  explicit Tz(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~Tz() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Texts around numbers: signs, points, exponents, long digit runs, the edges
// of the double range, words a stream or strtod might take for numbers.
class LineMaker {
 public:
  explicit LineMaker(unsigned seed) : random(seed) {}

  std::string line() {
    std::string s;
    if (chance(10)) s += separator();
    s += pick({"EURUSD", "EURUSD", "EURUSD", "X", "", std::string("EUR\0USD", 7), "\xA0"});
    s += separator();
    s += chance(90) ? date() : junk("0123456789+-x. ", 10);
    s += separator();
    s += chance(90) ? clock() : junk("0123456789+-: ", 9);
    const int prices = chance(80) ? 4 : pickNumber(0, 6);
    for (int i = 0; i < prices; ++i) {
      s += chance(8) ? pick({"", "-", "+", "."}) : separator();
      s += number();
    }
    if (chance(20)) s += separator() + junk("0123456789.eE+-x, \t", 8);
    if (chance(5)) s += '\r';
    return s;
  }

 private:
  bool chance(int percent) { return pickNumber(0, 99) < percent; }
  int pickNumber(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  }
  std::string pick(std::initializer_list<std::string> texts) {
    auto it = texts.begin();
    std::advance(it, pickNumber(0, static_cast<int>(texts.size()) - 1));
    return *it;
  }
  std::string digits(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>('0' + pickNumber(0, 9));
    return s;
  }
  std::string padded(int value, int width) {
    std::string s = std::to_string(value);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return s;
  }
  std::string junk(const char *alphabet, int maxLength) {
    std::string s;
    const int n = pickNumber(0, maxLength);
    const int size = static_cast<int>(std::strlen(alphabet));
    for (int i = 0; i < n; ++i) s += alphabet[pickNumber(0, size - 1)];
    return s;
  }
  std::string separator() {
    return pick({",", ",", ",", " ", "\t", ",,", " , ", "\v", "\f", "\r", "\n"});
  }
  std::string date() {
    std::string s = padded(chance(90) ? pickNumber(1969, 2030) : pickNumber(2995, 3005), 4) +
                    padded(pickNumber(0, 13), 2) + padded(pickNumber(0, 32), 2);
    if (chance(10)) s.erase(s.begin() + pickNumber(0, 7));
    if (chance(10)) s.insert(s.begin() + pickNumber(0, 7), pick({"+", "-", "x"})[0]);
    return s;
  }
  std::string clock() {
    std::string s = chance(80) ? padded(pickNumber(0, 23), 2) + padded(pickNumber(0, 59), 2) +
                                     padded(pickNumber(0, 59), 2)
                               : padded(pickNumber(0, 99), 2) + padded(pickNumber(0, 99), 2) +
                                     padded(pickNumber(0, 99), 2);
    if (chance(10)) s.erase(s.begin() + pickNumber(0, 5));
    if (chance(10)) s.insert(s.begin() + pickNumber(0, 5), pick({"+", "-", ":"})[0]);
    return s;
  }
  std::string number() {
    if (chance(3)) {
      return pick({"nan", "inf", "-infinity", "NAN", "0x1p3", std::string(1, '\0'), "\xA0",
                   "1.7976931348623157e308", "1.7976931348623159e308", "4.9406564584124654e-324",
                   "2.4703282292062328e-324", "2.4703282292062327e-324"});
    }
    std::string s;
    if (chance(60)) return digits(pickNumber(1, 3)) + "." + digits(pickNumber(0, 6));
    if (chance(30)) s += pick({"+", "-", "+-", "--"});
    if (chance(5)) s += std::string(static_cast<std::size_t>(pickNumber(1, 30)), '0');
    s += digits(chance(5) ? pickNumber(15, 40) : pickNumber(0, 4));
    if (chance(70)) s += '.';
    s += digits(chance(5) ? pickNumber(15, 40) : pickNumber(0, 6));
    if (chance(20)) {
      s += pick({"e", "E"});
      if (chance(50)) s += pick({"+", "-"});
      s += chance(30) ? pick({"308", "309", "307", "324", "325", "400", "0000000000000000001",
                              "99999999999999999999"})
                      : digits(pickNumber(0, 3));
    }
    if (chance(10)) s += junk("x.eE+-", 3);
    return s;
  }

  std::mt19937 random;
};

TEST(CsvLineModel, RandomLinesParseAsTheModelParsesThem) {
  Tz tz("UTC");
  ModelCheck check;
  LineMaker maker(20240101);
  for (int i = 0; i < 200000 && check.failures < 20; ++i) check.expectSame(maker.line());
  EXPECT_EQ(check.failures, 0) << "of " << check.lines << " lines";
}

// One day as "YYYYMMDD" and its UTC midnight.
struct Day {
  std::string text;
  std::time_t midnight;
};

Day dayAt(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return {text, t - t % 86400};
}

std::string clockText(int hour, int minute, int second) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d", hour, minute, second);
  return text;
}

// Every day of twelve years at a few clock times, in and out of range; the days
// whose UTC offset changes, and the first and last days of the range, every five
// minutes of 48 hours. Days are visited in order, then some again out of order.
TEST(CsvLineModel, ClockTimesMatchTheModelInEveryZone) {
  const char *const zones[] = {
      "UTC",
      "EST5EDT",
      "<+0530>-5:30",
      "America/New_York",
      "Europe/Moscow",        // standard offset changed in 2011 and 2014
      "Europe/Dublin",        // winter may be its daylight-saving time
      "Africa/Casablanca",    // an hour back during Ramadan
      "Australia/Lord_Howe",  // half-hour daylight saving
      "Antarctica/Troll",     // two-hour daylight saving
      "America/Sao_Paulo",    // changes at midnight
      "Pacific/Apia",         // 2011-12-30 never happened
      "Asia/Kathmandu",
      "right/UTC",  // leap seconds
  };
  std::mt19937 random(7);
  auto someClock = [&random](int hours, int minutes, int seconds) {
    return clockText(static_cast<int>(random() % hours), static_cast<int>(random() % minutes),
                     static_cast<int>(random() % seconds));
  };
  const std::string prices = ",1,1,1,1";
  const char *const kBelowRange[] = {"-1-1-1", "00-100", "0000-1"};
  for (const char *zone : zones) {
    SCOPED_TRACE(zone);
    if (std::strchr(zone, '/') &&
        access(("/usr/share/zoneinfo/" + std::string(zone)).c_str(), R_OK) != 0) {
      std::printf("no zone file for %s: skipped\n", zone);
      continue;
    }
    Tz tz(zone);
    ModelCheck check;

    std::vector<Day> days;
    const std::time_t first = 1104537600;  // 2005-01-01
    for (std::time_t t = first; t < first + 12 * 366 * 86400LL; t += 86400)
      days.push_back(dayAt(t));
    std::vector<Day> everyFiveMinutes = {dayAt(-86400), dayAt(0), dayAt(32535129600),
                                         dayAt(32535216000)};
    for (std::size_t i = 0; i + 1 < days.size(); ++i) {
      std::tm a{}, b{};
      localtime_r(&days[i].midnight, &a);
      localtime_r(&days[i + 1].midnight, &b);
      if (a.tm_gmtoff != b.tm_gmtoff) {
        everyFiveMinutes.push_back(days[i]);
        everyFiveMinutes.push_back(days[i + 1]);
      }
    }

    for (const Day &day : days) {
      const std::string head = "X," + day.text + ",";
      check.expectSame(head + "000000" + prices);
      check.expectSame(head + "235959" + prices);
      check.expectSame(head + someClock(24, 60, 60) + prices);
      check.expectSame(head + someClock(24, 60, 60) + prices);
      check.expectSame(head + someClock(100, 100, 100) + prices);
      check.expectSame(head + kBelowRange[random() % 3] + prices);
    }
    for (const Day &day : everyFiveMinutes) {
      // Hours 24 to 47 carry into the next day, across its change if it has one.
      for (int minute = 0; minute < 48 * 60; minute += 5) {
        for (int second : {0, 59}) {
          check.expectSame("X," + day.text + "," + clockText(minute / 60, minute % 60, second) +
                           prices);
        }
      }
    }
    for (int i = 0; i < 2000; ++i) {
      const Day &day = days[random() % days.size()];
      check.expectSame("X," + day.text + "," + someClock(24, 60, 60) + prices);
    }
    EXPECT_EQ(check.failures, 0) << "of " << check.lines << " lines";
  }
}

}  // namespace
