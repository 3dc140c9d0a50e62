// Runs the built tarnConsole as a user would: its own process, a working
// folder, an explicit TZ, standard output and error captured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace tarn_test {

struct ConsoleResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status as a shell sees it (0..255); -1 when killed
};

using tarn::test::TempFolder;

std::string consoleProgram();
void writeFile(const std::string &path, const std::string &text);
bool fileExists(const std::string &path);

// Runs tarnConsole with args to its end.
ConsoleResult runConsole(const std::vector<std::string> &args, const std::string &cwd,
                         const std::string &tz);

// Starts tarnConsole; its standard output is readable from outputFd(), its
// error stream goes to the test's own.
std::unique_ptr<tarn::test::ChildProcess> startConsole(const std::vector<std::string> &args,
                                                       const std::string &cwd,
                                                       const std::string &tz);

}  // namespace tarn_test
