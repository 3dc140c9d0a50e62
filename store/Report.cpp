#include "store/Report.h"

#include <atomic>
#include <cstdio>

namespace tarn {
namespace {
std::atomic<ReportSink> g_sink{nullptr};
}

void report(const std::string &line) {
  if (const ReportSink sink = g_sink.load()) {
    sink(line.c_str());
    return;
  }
  // One write, so that lines of concurrent threads do not mix.
  const std::string text = "tarn: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void setReportSinkForTesting(ReportSink sink) {
  g_sink.store(sink);
}

}  // namespace tarn
