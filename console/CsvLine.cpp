#include "console/CsvLine.h"

#include <locale.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace tarn {

namespace {

// The blanks of the classic locale (what sscanf and the stream skip) and the
// comma, which the line format treats as one more blank.
constexpr std::array<bool, 256> separators() {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r', ','}) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kSeparators = separators();

inline bool isSeparator(char c) {
  return kSeparators[static_cast<unsigned char>(c)];
}
inline bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Finds the next field in [pos, end), NUL-terminates it and returns its start;
// pos moves past the terminator. An exhausted line gives an empty field.
char *nextField(char *&pos, char *end) {
  while (pos < end && isSeparator(*pos)) ++pos;
  char *field = pos;
  while (pos < end && !isSeparator(*pos)) ++pos;
  if (pos < end) *pos++ = '\0';
  return field;
}

// "%<width>d" on a NUL-terminated field that holds no blank, so there is none
// to skip: an optional sign, which counts in the width, then at least one digit.
bool scanInt(const char *&p, int width, int &value) {
  const char *s = p;
  const bool negative = *s == '-';
  if (negative || *s == '+') {
    ++s;
    --width;
  }
  int v = 0;
  int n = 0;
  for (; n < width && isDigit(s[n]); ++n) v = v * 10 + (s[n] - '0');
  if (n == 0) return false;
  p = s + n;
  value = negative ? -v : v;
  return true;
}

// "%<width>d%2d%2d": true when all three convert.
bool scanThree(const char *field, int width, int &a, int &b, int &c) {
  return scanInt(field, width, a) && scanInt(field, 2, b) && scanInt(field, 2, c);
}

locale_t classicLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t());
  return locale;
}

// The value of a number text as strtod gives it; false when it overflows.
// [start, stop) is a well-formed number that `stop` may be written over for a
// moment.
bool toDouble(char *start, char *stop, double &value) {
  double v;
  const std::from_chars_result r = std::from_chars(start + (*start == '+'), stop, v);
  if (r.ec == std::errc() && r.ptr == stop && !std::isinf(v)) {
    value = v;
    return true;
  }
  // Out of range (from_chars says so for underflow too) or anything else it
  // reads otherwise: strtod decides, as it did for the stream.
  const char saved = *stop;
  *stop = '\0';
  char *used = nullptr;
  const locale_t locale = classicLocale();
  const double d = locale ? strtod_l(start, &used, locale) : std::strtod(start, &used);
  *stop = saved;
  if (used != stop || std::isinf(d)) return false;
  value = d;
  return true;
}

// One read of a double as a classic-locale stream does it: num_get takes blanks
// off, then the longest run of a sign, digits with at most one point, and an
// exponent letter with an optional sign and digits; strtod must then take all
// of that run. So a run without a digit before the exponent, an exponent
// without a digit, and a value beyond the double range fail; underflow gives
// zero or a subnormal. On success pos moves past the run. With no value wanted
// the number is only checked.
bool readNumber(char *&pos, char *end, double *value) {
  char *p = pos;
  while (p < end && isSeparator(*p)) ++p;
  char *const start = p;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char *digits = p;
  while (p < end && isDigit(*p)) ++p;
  const std::ptrdiff_t whole = p - digits;
  std::ptrdiff_t fraction = 0;
  if (p < end && *p == '.') {
    digits = ++p;
    while (p < end && isDigit(*p)) ++p;
    fraction = p - digits;
  }
  if (whole + fraction == 0) return false;
  bool exponent = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    digits = p;
    while (p < end && isDigit(*p)) ++p;
    if (p == digits) return false;
  }
  pos = p;
  // Fewer than 309 digits before the point stay below the largest double.
  if (!value && !exponent && whole <= 308) return true;
  double v;
  if (!toDouble(start, p, v)) return false;
  if (value) *value = v;
  return true;
}

// mktime of the fields as local standard time: -1 both for a failure and for
// the second before 1970.
std::time_t standardTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = 0;  // standard time on every date, summer included
  return std::mktime(&tm);
}

bool inRange(std::int64_t t) {
  return t >= 0 && t <= kLastLineTime;
}

}  // namespace

bool localStandardTime(int year, int month, int day, int hour, int minute, int second, Time &time) {
  const std::time_t t = standardTime(year, month, day, hour, minute, second);
  // glibc converts far beyond the range the files were made for; hold to it so
  // no line lands at -1 or before the epoch.
  if (!inRange(t)) return false;
  time = Time(static_cast<std::int64_t>(t));
  return true;
}

// Two mktime calls per date instead of one per line. When a date's 23:59:59
// lies exactly 86399 s after its 00:00:00 the zone keeps one standard offset
// all day (daylight saving does not count: the flag asks for standard time),
// so any clock time in range is midnight plus its seconds. Other dates (a zone
// that changed its standard offset that day) and carried fields (hour 24,
// second 60, negative fields) take mktime itself.
bool CsvLineParser::lineTime(int year, int month, int day, int hour, int minute, int second,
                             Time &time) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return localStandardTime(year, month, day, hour, minute, second, time);
  }
  if (!lastDay.known || lastDay.year != year || lastDay.month != month || lastDay.day != day) {
    const std::time_t first = standardTime(year, month, day, 0, 0, 0);
    const std::time_t last = standardTime(year, month, day, 23, 59, 59);
    lastDay.known = true;
    lastDay.year = year;
    lastDay.month = month;
    lastDay.day = day;
    lastDay.steady = first != -1 && last != -1 && last - first == 86399;
    lastDay.midnight = first;
  }
  if (!lastDay.steady) return localStandardTime(year, month, day, hour, minute, second, time);
  const std::int64_t t = lastDay.midnight + hour * 3600 + minute * 60 + second;
  if (!inRange(t)) return false;
  time = Time(t);
  return true;
}

CsvLine CsvLineParser::parse(char *line, std::size_t length) {
  char *const end = line + length;
  CsvLine result;
  char *pos = line;
  result.ticker = nextField(pos, end);
  const char *date = nextField(pos, end);
  const char *clock = nextField(pos, end);

  int year, month, day;
  if (!scanThree(date, 4, year, month, day)) {
    result.result = CsvLine::kWrongDate;
    return result;
  }
  int hour, minute, second;
  if (!scanThree(clock, 2, hour, minute, second)) {
    result.result = CsvLine::kWrongTime;
    return result;
  }
  if (!lineTime(year, month, day, hour, minute, second, result.time)) {
    result.result = CsvLine::kWrongDate;
    return result;
  }

  // OPEN, HIGH and LOW must be numbers; only CLOSE is kept.
  result.close = EMPTY_VALUE;
  double close;
  if (readNumber(pos, end, nullptr) && readNumber(pos, end, nullptr) &&
      readNumber(pos, end, nullptr) && readNumber(pos, end, &close)) {
    result.close = close;
  }
  return result;
}

}  // namespace tarn
