// One block file written and read by a block of the segment, next to the raw
// write and read of its 262144 bytes of values through the same folder: how
// close the block's file work comes to what the disk allows. Prints raw time /
// block time for both directions: 1 is the disk's limit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "TempFolder.h"
#include "shm/ShmContext.h"
#include "store/Serie.h"

namespace {

constexpr std::size_t kValueBytes = 262144;

// A segment of its own and a scratch folder, for the whole run.
class Workspace {
 public:
  Workspace() : dir(bench::TempFolder::inTmpDir("tarn-bench-block-")) {
    const std::string name = "tarn-bench-block-" + std::to_string(getpid());
    g_shmContext = new ShmContext(name.c_str());
    if (g_shmContext->getHeap() == nullptr) std::abort();
  }
  ~Workspace() {
    delete g_shmContext;
    g_shmContext = nullptr;
  }
  bench::TempFolder dir;
};

Workspace &workspace() {
  static Workspace w;
  return w;
}

tarn::SerieBlockPtr makeBlock(const std::string &file) {
  return tarn::makeShmShared(new tarn::SerieBlock(tarn::ShmPath(file.c_str())));
}

void BM_BlockFileWrite(benchmark::State &state) {
  const std::string file = workspace().dir.file("block.ser");
  ShmLock lock;
  for (auto _ : state) {
    state.PauseTiming();
    tarn::SerieBlockPtr block = makeBlock(file);
    block->values[7] = 1.0;
    state.ResumeTiming();
    block.reset();  // the block writes its file
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValueBytes));
}
BENCHMARK(BM_BlockFileWrite)->UseRealTime();

void BM_BlockFileRead(benchmark::State &state) {
  const std::string file = workspace().dir.file("block.ser");
  ShmLock lock;
  makeBlock(file);  // leaves a whole file behind
  for (auto _ : state) {
    tarn::SerieBlockPtr block = makeBlock(file);
    benchmark::DoNotOptimize(block->values.data());
    state.PauseTiming();
    block.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValueBytes));
}
BENCHMARK(BM_BlockFileRead)->UseRealTime();

// The values' bytes as one plain file.
bool writeRaw(const std::string &file, const std::vector<char> &buffer) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool written =
      fd >= 0 && ::write(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
  if (fd >= 0) ::close(fd);
  return written;
}

void BM_RawWrite(benchmark::State &state) {
  const std::string file = workspace().dir.file("raw.bin");
  std::vector<char> buffer(kValueBytes, 1);
  for (auto _ : state) {
    if (!writeRaw(file, buffer)) state.SkipWithError("raw write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValueBytes));
}
BENCHMARK(BM_RawWrite)->UseRealTime();

void BM_RawRead(benchmark::State &state) {
  const std::string file = workspace().dir.file("raw.bin");
  std::vector<char> buffer(kValueBytes, 1);
  if (!writeRaw(file, buffer)) std::abort();
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(kValueBytes))
      state.SkipWithError("raw read failed");
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValueBytes));
}
BENCHMARK(BM_RawRead)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return bench::runAndCompare(argc, argv, "block file against raw file (raw time / block time)",
                              {
                                  {"write of 262144 bytes", "BM_RawWrite", "BM_BlockFileWrite"},
                                  {"read of 262144 bytes", "BM_RawRead", "BM_BlockFileRead"},
                              });
}
