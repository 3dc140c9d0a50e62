// One data line of a price file: ticker, date, time, OPEN, HIGH, LOW, CLOSE,
// separated by commas or white space.
#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>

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

// Reuses one stream for the numbers of every line, so parsing allocates nothing.
class CsvLineParser {
 public:
  CsvLineParser();
  CsvLineParser(const CsvLineParser &) = delete;
  CsvLineParser &operator=(const CsvLineParser &) = delete;

  // line[length] must be NUL. The buffer is changed in place: commas become
  // blanks and the ticker, date and time fields get NUL-terminated.
  CsvLine parse(char *line, std::size_t length);

 private:
  class SpanBuf : public std::streambuf {
   public:
    void reset(char *begin, char *end) { setg(begin, begin, end); }
  };
  SpanBuf numbersBuf;
  std::istream numbers;
};

}  // namespace tarn
