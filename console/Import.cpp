#include "console/Import.h"

#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "console/CsvLine.h"
#include "console/ExitCodes.h"
#include "shm/ShmContext.h"

namespace tarn {

namespace {

const char kHeader[] = "<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>";
constexpr std::size_t kMaxLine = 2047;

// Reads one line into buf (kMaxLine + 2 bytes) without its line end. A carriage
// return before the line feed is no part of the line. False at the end of the
// file, on a read error, or for a line longer than kMaxLine.
bool readLine(std::istream &in, char *buf, std::size_t &length) {
  // One byte more than a line may hold, for the carriage return.
  in.getline(buf, static_cast<std::streamsize>(kMaxLine + 2));
  if (in.fail()) return false;
  length = static_cast<std::size_t>(in.gcount());
  const bool endedByFeed = !in.eof();
  if (endedByFeed) --length;
  if (endedByFeed && length > 0 && buf[length - 1] == '\r') buf[--length] = '\0';
  return length <= kMaxLine;
}

}  // namespace

void importCsv(ManagerPtr manager, std::istream &in, std::string subKindName, std::int64_t shift) {
  std::vector<char> buffer(kMaxLine + 2);
  char *const line = buffer.data();
  std::size_t length = 0;

  if (!readLine(in, line, length) || length != sizeof kHeader - 1 ||
      std::memcmp(line, kHeader, length) != 0) {
    std::cout << "first line must be: " << kHeader << std::flush;
    return;
  }

  CsvLineParser parser;
  std::int64_t n = 0;
  while (readLine(in, line, length)) {
    ++n;
    const CsvLine bar = parser.parse(line, length);
    if (bar.result == CsvLine::kWrongDate) {
      std::cout << "wrong date in line " << n + 1 << std::endl;
      continue;
    }
    if (bar.result == CsvLine::kWrongTime) {
      std::cout << "wrong time in line " << n + 1 << std::endl;
      continue;
    }
    if (bar.close == EMPTY_VALUE) std::cout << "wrong price in line " << n + 1 << std::endl;

    const Kind kind = manager->registerKind(bar.ticker, Time(shift));
    const SubKind subKind = manager->registerSubKind(kind, subKindName.c_str(), Time(shift));
    manager->setTimedValueSubKind(subKind, bar.time, bar.close);

    if (n > 20000 && n % 10000 == 0) std::cout << n << " lines processed" << std::endl;
  }
  std::cout << "imported " << n << " values" << std::endl;
}

int runImport(const boost::program_options::variables_map &options, ManagerPtr manager) {
  ShmLock lock;  // the whole command, every file, under one hold

  if (options["format"].as<std::string>() != "csv") {
    std::cout << "only csv format implemented" << std::endl;
    return kExitImportRefused;
  }

  const std::int64_t shift = options.count("delta") ? options["delta"].as<std::int64_t>() : 60;
  const std::string subKindName = options["subKindName"].as<std::string>();
  const auto &files = options["import"].as<std::vector<std::string>>();

  for (const std::string &name : files) {
    std::ifstream in(name);
    // A folder opens as a stream here, but is no file that can be read.
    boost::system::error_code ec;
    if (!in.is_open() || boost::filesystem::is_directory(name, ec)) {
      std::cout << "failed to open file " << name << std::endl;
      return kExitImportRefused;
    }
    std::cout << "opened " << name << std::endl;
    importCsv(manager, in, subKindName, shift);
  }
  return kExitDone;
}

}  // namespace tarn
