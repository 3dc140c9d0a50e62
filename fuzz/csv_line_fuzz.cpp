// Lines of a CSV price file after its header: parsed one after another by one
// parser, as an import does, and each also by a parser that saw no line
// before, which must read it the same. Good lines go into a store without
// folder, whose heap must be as before once it goes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "console/CsvLine.h"
#include "fuzz/FuzzSegment.h"
#include "store/Manager.h"

namespace {

using namespace tarn;

constexpr std::size_t kMaxLine = 2047;

bool same(const CsvLine &a, const CsvLine &b) {
  return a.result == b.result && a.time.value == b.time.value &&
         std::memcmp(&a.close, &b.close, sizeof a.close) == 0 &&
         std::strcmp(a.ticker, b.ticker) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::attachSegment("csv-line");
  const fuzz::HeapUnchanged heap;
  Manager *const m = new Manager(ShmPath(), Time(60));
  CsvLineParser parser;
  const char *at = reinterpret_cast<const char *>(data);
  const char *const end = at + size;
  while (at < end) {
    const char *feed = static_cast<const char *>(std::memchr(at, '\n', end - at));
    std::size_t length = (feed ? feed : end) - at;
    std::string line(at, length);
    at = feed ? feed + 1 : end;
    if (feed && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) break;  // where an import stops

    std::vector<char> once(line.begin(), line.end()), fresh(once);
    once.push_back('\0');
    fresh.push_back('\0');
    const CsvLine bar = parser.parse(once.data(), line.size());
    CsvLineParser alone;
    if (!same(bar, alone.parse(fresh.data(), line.size()))) {
      std::fprintf(stderr, "fuzz: a line read otherwise after the lines before it\n");
      std::abort();
    }
    if (bar.result != CsvLine::kGood) continue;
    try {
      const Kind kind = m->registerKind(bar.ticker, 0);
      const SubKind subKind = m->registerSubKind(kind, "fuzz", 0);
      m->setTimedValueSubKind(subKind, bar.time, bar.close);
    } catch (const std::exception &) {
      // Refused by the store (a time it cannot hold): not the parser's fault.
    }
  }
  delete m;
  return 0;
}
