// One block file written and read by a block of the segment, in a folder on
// disk, next to the same file work done with plain system calls in the same
// folder: a new file written, synced, renamed over the old one and the folder
// synced, as every store file is; and the file opened and its bytes read into
// memory already there. Prints raw time / block time for both directions: 1
// is the disk's limit. Beside each figure, the files it wrote and read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FileWork.h"
#include "RatioReporter.h"
#include "TempFolder.h"
#include "shm/ShmContext.h"
#include "store/Serie.h"

namespace {

// What a block file of 32768 slots holds: its 45-byte prefix, then the values.
constexpr std::size_t kFileBytes = 262189;

// A segment of its own and a scratch folder on disk, for the whole run.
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

// A block whose file is in place, for the reads.
void writeBlockFile(const std::string &file) {
  tarn::SerieBlockPtr block = makeBlock(file);
  block->values[7] = 1.0;
  block->changed = true;
  block->writeFile(block->fileName.string());
}

void BM_BlockFileWrite(benchmark::State &state) {
  const std::string file = workspace().dir.file("block.ser");
  ShmLock lock;
  tarn::SerieBlockPtr block = makeBlock(file);
  block->values[7] = 1.0;
  const bench::FileWork work;
  for (auto _ : state) {
    block->changed = true;
    block->writeFile(block->fileName.string());
  }
  work.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_BlockFileWrite)->UseRealTime();

void BM_BlockFileRead(benchmark::State &state) {
  const std::string file = workspace().dir.file("block.ser");
  ShmLock lock;
  writeBlockFile(file);
  const bench::FileWork work;
  for (auto _ : state) {
    tarn::SerieBlockPtr block = makeBlock(file);
    benchmark::DoNotOptimize(block->values.data());
    state.PauseTiming();
    if (block->values[7] != 1.0) state.SkipWithError("the block did not read its file");
    block.reset();
    state.ResumeTiming();
  }
  work.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_BlockFileRead)->UseRealTime();

// The file's bytes replaced as the store replaces a file, without its checks.
bool replaceRaw(const std::string &folder, const std::vector<char> &buffer) {
  const std::string temp = folder + "/.raw.bin.tmp", file = folder + "/raw.bin";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool done = fd >= 0 &&
              ::write(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size()) &&
              ::fsync(fd) == 0;
  if (fd >= 0) done = ::close(fd) == 0 && done;
  if (!done || ::rename(temp.c_str(), file.c_str()) != 0) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  done = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return done;
}

void BM_RawWrite(benchmark::State &state) {
  const std::string folder = workspace().dir.path;
  std::vector<char> buffer(kFileBytes, 1);
  std::uint64_t written = 0;
  for (auto _ : state) {
    if (!replaceRaw(folder, buffer)) state.SkipWithError("raw write failed");
    ++written;
  }
  bench::reportFileWork(state, written, 0, 0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RawWrite)->UseRealTime();

void BM_RawRead(benchmark::State &state) {
  const std::string folder = workspace().dir.path;
  std::vector<char> buffer(kFileBytes, 1);
  if (!replaceRaw(folder, buffer)) std::abort();
  const std::string file = folder + "/raw.bin";
  std::uint64_t read = 0;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(kFileBytes))
      state.SkipWithError("raw read failed");
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
    ++read;
  }
  bench::reportFileWork(state, 0, read, read);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RawRead)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return bench::runAndCompare(
      argc, argv, "block file against raw file (raw time / block time)",
      {
          {"write of 262189 bytes", "BM_RawWrite", "BM_BlockFileWrite", 0,
           "both: new file, fsync, rename, fsync of the folder; the block's file is made "
           "exclusively, never through a link, with the old file's mode"},
          {"read of 262189 bytes", "BM_RawRead", "BM_BlockFileRead", 0,
           "the block also takes its 256 KiB from the segment heap, fills them empty, "
           "reaches its folder with O_NOFOLLOW and checks the header"},
      });
}
