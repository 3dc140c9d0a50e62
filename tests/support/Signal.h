// One-byte messages between a test and the processes (or threads) it starts.
#pragma once

namespace tarn {
namespace test {

// A pipe made before fork(), so parent and child both hold its two ends;
// either side posts, either side waits. Bytes arrive in the order posted.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal &) = delete;
  Signal &operator=(const Signal &) = delete;

  // value must not be 0: wait() gives 0 for "nothing came".
  void post(char value = 1);
  // The next posted byte, or 0 when none came within timeoutMs.
  int wait(int timeoutMs = 20000);

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace test
}  // namespace tarn
