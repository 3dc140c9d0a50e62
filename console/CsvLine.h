// One data line of a price file: ticker, date, time, OPEN, HIGH, LOW, CLOSE,
// separated by commas or white space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/Types.h"

namespace tarn {

struct CsvLine {
  enum Result { kGood, kWrongDate, kWrongTime };
  Result result = kGood;
  const char *ticker = "";  // inside the parsed buffer
  Time time;
  // EMPTY_VALUE unless OPEN, HIGH, LOW and CLOSE are all numbers.
  double close = 0;
};

// Latest time a line may carry: 3000-12-31 23:59:59 UTC. Before 1970 and after
// it the local-time conversion the files were made for fails.
constexpr std::int64_t kLastLineTime = 32535215999;

// Local standard time (no daylight-saving adjustment) of a calendar date and
// clock time; out-of-range fields carry over. False when the result lies
// outside 0 .. kLastLineTime.
bool localStandardTime(int year, int month, int day, int hour, int minute, int second, Time &time);

// Reads fields as sscanf ("%4d%2d%2d", "%2d%2d%2d") and a classic-locale
// stream (four doubles) read them, without either. The local time of a date
// is looked up once for a run of lines on that date, so the time zone must not
// change during the parser's life.
class CsvLineParser {
 public:
  CsvLineParser() = default;
  CsvLineParser(const CsvLineParser &) = delete;
  CsvLineParser &operator=(const CsvLineParser &) = delete;

  // line[length] must be NUL. The buffer is changed in place: the ticker,
  // date and time fields get NUL-terminated.
  CsvLine parse(char *line, std::size_t length);

 private:
  bool lineTime(int year, int month, int day, int hour, int minute, int second, Time &time);

  // The last date seen, by its fields as read (not normalised).
  struct Day {
    bool known = false;
    int year = 0, month = 0, day = 0;
    // Its clock times 00:00:00 .. 23:59:59 are midnight + seconds into the day.
    bool steady = false;
    std::int64_t midnight = 0;
  };
  Day lastDay;
};

}  // namespace tarn
