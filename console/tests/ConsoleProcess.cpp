#include "ConsoleProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace tarn_test {

namespace {

std::vector<std::string> environmentWith(const std::string &tz) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  }
  env.push_back("TZ=" + tz);
  return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> result;
  for (std::string &s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Forks and execs the program; stdoutFd/stderrFd are dup'ed onto 1 and 2 in
// the child (-1 keeps the parent's). Everything is prepared before the fork.
pid_t spawn(const std::vector<std::string> &args, const std::string &cwd, const std::string &tz,
            int stdoutFd, int stderrFd) {
  std::vector<std::string> argv{consoleProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environmentWith(tz);
  std::vector<char *> argvp = pointers(argv);
  std::vector<char *> envp = pointers(env);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (stdoutFd >= 0) dup2(stdoutFd, 1);
    if (stderrFd >= 0) dup2(stderrFd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argvp[0], argvp.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

TempDir::TempDir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn-console-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
}

std::string consoleProgram() {
  return TARN_CONSOLE_PROGRAM;
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t startConsole(const std::vector<std::string> &args, const std::string &cwd,
                   const std::string &tz, int *outFd) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(args, cwd, tz, out[1], -1);
  close(out[1]);
  *outFd = out[0];
  return pid;
}

ConsoleResult runConsole(const std::vector<std::string> &args, const std::string &cwd,
                         const std::string &tz) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = spawn(args, cwd, tz, out[1], err[1]);
  close(out[1]);
  close(err[1]);

  ConsoleResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  result.status = waitStatus(pid);
  return result;
}

}  // namespace tarn_test
