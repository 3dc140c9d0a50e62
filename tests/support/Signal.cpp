#include "tests/support/Signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarn {
namespace test {

Signal::Signal() {
  // Close-on-exec: a program a child execs must not keep the pipe open.
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

Signal::~Signal() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Signal::post(char value) {
  while (::write(fds_[1], &value, 1) != 1 && errno == EINTR) {
  }
}

int Signal::wait(int timeoutMs) {
  pollfd p{fds_[0], POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return 0;
  char value = 0;
  return ::read(fds_[0], &value, 1) == 1 ? static_cast<unsigned char>(value) : 0;
}

}  // namespace test
}  // namespace tarn
