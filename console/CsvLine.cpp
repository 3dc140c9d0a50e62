#include "console/CsvLine.h"

#include <cstdio>
#include <ctime>
#include <locale>

namespace tarn {

namespace {

// White space as the classic locale and the scanf family see it.
inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Finds the next field in [pos, end), NUL-terminates it and returns its start;
// pos moves past the terminator. An exhausted line gives an empty field.
char *nextField(char *&pos, char *end) {
  while (pos < end && isBlank(*pos)) ++pos;
  char *field = pos;
  while (pos < end && !isBlank(*pos)) ++pos;
  if (pos < end) *pos++ = '\0';
  return field;
}

}  // namespace

bool localStandardTime(int year, int month, int day, int hour, int minute, int second, Time &time) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = 0;  // standard time on every date, summer included
  const std::time_t t = std::mktime(&tm);
  // glibc converts far beyond the range the files were made for; hold to it so
  // no line lands at -1 or before the epoch.
  if (t < 0 || t > kLastLineTime) return false;
  time = Time(static_cast<std::int64_t>(t));
  return true;
}

CsvLineParser::CsvLineParser() : numbers(&numbersBuf) {
  numbers.imbue(std::locale::classic());
}

CsvLine CsvLineParser::parse(char *line, std::size_t length) {
  char *const end = line + length;
  for (char *p = line; p < end; ++p) {
    if (*p == ',') *p = ' ';
  }

  CsvLine result;
  char *pos = line;
  result.ticker = nextField(pos, end);
  const char *date = nextField(pos, end);
  const char *clock = nextField(pos, end);

  int year, month, day;
  if (std::sscanf(date, "%4d%2d%2d", &year, &month, &day) != 3) {
    result.result = CsvLine::kWrongDate;
    return result;
  }
  int hour, minute, second;
  if (std::sscanf(clock, "%2d%2d%2d", &hour, &minute, &second) != 3) {
    result.result = CsvLine::kWrongTime;
    return result;
  }
  if (!localStandardTime(year, month, day, hour, minute, second, result.time)) {
    result.result = CsvLine::kWrongDate;
    return result;
  }

  // A failed read zeroes its target, so CLOSE goes through its own variable.
  result.close = EMPTY_VALUE;
  numbersBuf.reset(pos, end);
  numbers.clear();
  double open, high, low, close;
  if (numbers >> open >> high >> low >> close) result.close = close;
  return result;
}

}  // namespace tarn
