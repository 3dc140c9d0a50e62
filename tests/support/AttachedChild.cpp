// Apart from ChildProcess.cpp so that tests below the segment layer do not
// link it.
#include "shm/ShmContext.h"
#include "tests/support/ChildProcess.h"

namespace tarn {
namespace test {

pid_t forkAttachedChild(const std::function<int()> &body) {
  return forkChild([&body] {
    const int result = body();
    delete g_shmContext;
    g_shmContext = nullptr;
    return result;
  });
}

}  // namespace test
}  // namespace tarn
