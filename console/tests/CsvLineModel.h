// The line parser as first written, over sscanf, a stream and one mktime per
// line. Slow, but its acceptance is the one users have: the fast parser must
// give the same result, ticker, time and value bits for every line.
#pragma once

#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>
#include <string>

#include "console/CsvLine.h"

namespace tarn_test {

class CsvLineModel {
 public:
  CsvLineModel() : numbers(&numbersBuf) { numbers.imbue(std::locale::classic()); }
  CsvLineModel(const CsvLineModel &) = delete;
  CsvLineModel &operator=(const CsvLineModel &) = delete;

  // Same contract as tarn::CsvLineParser::parse.
  tarn::CsvLine parse(char *line, std::size_t length) {
    char *const end = line + length;
    for (char *p = line; p < end; ++p) {
      if (*p == ',') *p = ' ';
    }

    tarn::CsvLine result;
    char *pos = line;
    result.ticker = nextField(pos, end);
    const char *date = nextField(pos, end);
    const char *clock = nextField(pos, end);

    int year, month, day;
    if (std::sscanf(date, "%4d%2d%2d", &year, &month, &day) != 3) {
      result.result = tarn::CsvLine::kWrongDate;
      return result;
    }
    int hour, minute, second;
    if (std::sscanf(clock, "%2d%2d%2d", &hour, &minute, &second) != 3) {
      result.result = tarn::CsvLine::kWrongTime;
      return result;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = 0;
    const std::time_t t = std::mktime(&tm);
    if (t < 0 || t > tarn::kLastLineTime) {
      result.result = tarn::CsvLine::kWrongDate;
      return result;
    }
    result.time = tarn::Time(static_cast<std::int64_t>(t));

    result.close = EMPTY_VALUE;
    numbersBuf.reset(pos, end);
    numbers.clear();
    double open, high, low, close;
    if (numbers >> open >> high >> low >> close) result.close = close;
    return result;
  }

 private:
  static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  static char *nextField(char *&pos, char *end) {
    while (pos < end && isBlank(*pos)) ++pos;
    char *field = pos;
    while (pos < end && !isBlank(*pos)) ++pos;
    if (pos < end) *pos++ = '\0';
    return field;
  }

  class SpanBuf : public std::streambuf {
   public:
    void reset(char *begin, char *end) { setg(begin, begin, end); }
  };
  SpanBuf numbersBuf;
  std::istream numbers;
};

}  // namespace tarn_test
