/*
 * Starts tarnConsole as a child process for the tests. consoleOptions sets the working folder, a
 * TZ entry, no piped input, and whether standard error is captured. runConsole captures both
 * streams to their end and then collects the exit status. startConsole hands back the running
 * process with its error stream left to the test's own. writeFile and fileExists set up and check
 * the files of a run.
 */
#include "ConsoleProcess.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace tarn_test {

namespace {

tarn::test::SpawnOptions consoleOptions(const std::string &cwd, const std::string &tz,
                                        bool pipeError) {
  tarn::test::SpawnOptions options;
  options.workingFolder = cwd;
  // The case's zone is passed on, so the program's local-time conversions of dates and times
  // follow it.
  options.environment = {"TZ=" + tz};
  options.pipeInput = false;
  options.pipeError = pipeError;
  return options;
}

}  // namespace

std::string consoleProgram() {
  return TARN_CONSOLE_PROGRAM;
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The stream is checked after the write, so a failed open or a short write both throw rather
  // than leave a case without its input.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::unique_ptr<tarn::test::ChildProcess> startConsole(const std::vector<std::string> &args,
                                                       const std::string &cwd,
                                                       const std::string &tz) {
  return std::make_unique<tarn::test::ChildProcess>(consoleProgram(), args,
                                                    consoleOptions(cwd, tz, false));
}

ConsoleResult runConsole(const std::vector<std::string> &args, const std::string &cwd,
                         const std::string &tz) {
  tarn::test::ChildProcess console(consoleProgram(), args, consoleOptions(cwd, tz, true));
  ConsoleResult result;
  console.readToEnd(&result.out, &result.err);
  // Both streams are closed: the program has ended or is about to.
  result.status = tarn::test::exitCode(console.waitStatus(std::chrono::minutes(10)));
  return result;
}

}  // namespace tarn_test
