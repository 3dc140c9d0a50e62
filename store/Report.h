// One line to the error stream for what the store must tell but cannot
// return: a file set aside, a save that failed, a segment taken over.
#pragma once

#include <string>

namespace tarn {

// Writes "tarn: <line>" and a newline to stderr, or hands the line to the
// sink a test installed.
void report(const std::string &line);

// Null restores stderr.
using ReportSink = void (*)(const char *line);
void setReportSinkForTesting(ReportSink sink);

}  // namespace tarn
