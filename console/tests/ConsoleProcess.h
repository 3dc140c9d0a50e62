// Runs the built tarnConsole as a user would: its own process, a working
// folder, an explicit TZ, standard output and error captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn_test {

struct ConsoleResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status as a shell sees it (0..255); -1 when killed
};

// A folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return dir; }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

std::string consoleProgram();
void writeFile(const std::string &path, const std::string &text);
bool fileExists(const std::string &path);

// Runs tarnConsole with args to its end.
ConsoleResult runConsole(const std::vector<std::string> &args, const std::string &cwd,
                         const std::string &tz);

// Starts tarnConsole; its standard output is readable from *outFd, its error
// stream goes to the test's own.
pid_t startConsole(const std::vector<std::string> &args, const std::string &cwd,
                   const std::string &tz, int *outFd);
// Waits for the process; exit status as a shell sees it, -1 when killed.
int waitStatus(pid_t pid);

}  // namespace tarn_test
