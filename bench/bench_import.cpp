// CSV import speed of tarnConsole next to sqlite3's .import of the same file:
// 1,000,000 one-minute bars of 10 tickers. Both run as separate programs, so
// the times are wall-clock and include start-up and the final write to disk.
// Read items_per_second as lines per second; the ratio at the end is sqlite3's
// time / tarnConsole's: above 1 means tarnConsole imports faster.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "TempFolder.h"

namespace {

constexpr int kTickers = 10;
constexpr int kBarsPerTicker = 100000;
constexpr std::int64_t kLines = static_cast<std::int64_t>(kTickers) * kBarsPerTicker;

// The generated file and a scratch folder, made once for both benchmarks.
class Workspace {
 public:
  Workspace() : dir(bench::TempFolder::inTmpDir("tarn-bench-")), csv(dir.file("bars.csv")) {
    generate();
  }
  bench::TempFolder dir;
  std::string csv;

 private:
  // Minute by minute, the ten tickers of each minute together, as a merged
  // feed would deliver them; a random walk around realistic prices.
  void generate() {
    std::FILE *f = std::fopen(csv.c_str(), "w");
    if (!f) std::abort();
    std::fputs("<TICKER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>\n", f);
    static const char *const kNames[kTickers] = {"EURUSD", "GBPUSD", "USDJPY", "USDCHF", "AUDUSD",
                                                 "USDCAD", "NZDUSD", "EURGBP", "EURJPY", "GBPJPY"};
    double price[kTickers] = {1.0891, 1.2740, 149.21, 0.8842, 0.6573,
                              1.3541, 0.6120, 0.8551, 162.47, 190.05};
    unsigned seed = 12345;
    const std::time_t start = 1704067200;  // 2024-01-01 00:00 UTC
    for (int bar = 0; bar < kBarsPerTicker; ++bar) {
      const std::time_t t = start + 60 * static_cast<std::time_t>(bar);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char when[32];
      std::strftime(when, sizeof when, "%Y%m%d,%H%M%S", &tm);
      for (int k = 0; k < kTickers; ++k) {
        seed = seed * 1103515245u + 12345u;
        const double step = ((seed >> 16) % 2001 - 1000) * 1e-7 * price[k];
        const double open = price[k];
        const double close = open + step;
        const double high = (open > close ? open : close) + std::abs(step) * 0.5;
        const double low = (open < close ? open : close) - std::abs(step) * 0.5;
        std::fprintf(f, "%s,%s,%.5f,%.5f,%.5f,%.5f\n", kNames[k], when, open, high, low, close);
        price[k] = close;
      }
    }
    std::fclose(f);
  }
};

Workspace &workspace() {
  static Workspace w;
  return w;
}

// Runs a program to its end with standard output discarded; true on exit 0.
bool run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    setenv("TZ", "UTC", 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `command` once an iteration; what it made is removed in between, untimed.
void imports(benchmark::State &state, const std::vector<std::string> &command,
             const std::string &made, const char *failure) {
  for (auto _ : state) {
    if (!run(command)) {
      state.SkipWithError(failure);
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_TarnConsoleImport(benchmark::State &state) {
  const Workspace &w = workspace();
  const std::string store = w.dir.file("store");
  imports(state, {TARN_CONSOLE_PROGRAM, "-p", store, "-i", w.csv}, store, "tarnConsole failed");
}

void BM_Sqlite3Import(benchmark::State &state) {
  const Workspace &w = workspace();
  const std::string db = w.dir.file("bars.db");
  imports(state, {"sqlite3", db, ".import --csv " + w.csv + " bars"}, db,
          "sqlite3 failed (is Debian's sqlite3 installed?)");
}

BENCHMARK(BM_TarnConsoleImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sqlite3Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  return bench::runAndCompare(
      argc, argv, "tarnConsole against sqlite3 (sqlite3 time / tarnConsole time)",
      {{"import of 1,000,000 lines", "BM_Sqlite3Import", "BM_TarnConsoleImport"}});
}
