// CSV import speed of tarnConsole next to sqlite3's .import of the same file
// into a typed table: 1,000,000 one-minute bars of 10 tickers. Each side runs
// as its own program, timed wall-clock from start to exit, so start-up and the
// final writes to disk are included. Read items_per_second as lines per second.
//
// The runs are interleaved rounds: every round runs each contender once, in an
// order that rotates from round to round, so a change in the machine's load
// falls on all of them alike. The summary gives each contender's median lines/s
// over the rounds with its slowest and fastest round, and for each comparison
// the median of the per-round time ratios with their range: wall-clock, which
// the goals apply to, and the programs' processor time, which a busy machine
// disturbs far less.
//
// Where the two sides differ:
// - Work: both read every field of every line. tarnConsole keeps CLOSE in the
//   series of each ticker and folds the kind's series as values arrive; sqlite3
//   appends each line as a row of seven typed columns, with no index.
// - Durability: sqlite3 runs with its defaults (rollback journal,
//   synchronous=FULL): one transaction for the import, journal and database
//   synced at its commit. tarnConsole writes its store when it lets go of it at
//   exit, through the store's save (each file written anew, synced, renamed).
//
// --baseline_console=PATH adds another tarnConsole build (the previous parser,
// say) to the same rounds and compares this build with it. --rounds=N sets the
// number of rounds (7 unless given; at least 5 for a median worth reading).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TempFolder.h"

namespace {

constexpr int kTickers = 10;
constexpr int kBarsPerTicker = 100000;
constexpr std::int64_t kLines = static_cast<std::int64_t>(kTickers) * kBarsPerTicker;

const char kTypedTable[] =
    "CREATE TABLE bars(ticker TEXT, date INTEGER, time INTEGER, open REAL, high REAL, low REAL, "
    "close REAL);";

// The generated file and a scratch folder, made once for all runs.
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
        // -1000 .. 1000, signed: unsigned arithmetic wraps the falls round to
        // rises of about 430x, and the walk ends in inf and nan within a few
        // thousand lines.
        const int move = static_cast<int>((seed >> 16) % 2001) - 1000;
        const double step = move * 1e-7 * price[k];  // at most 0.01% a minute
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
// cpuSeconds, when given, receives the user and system time the program used.
bool run(const std::vector<std::string> &args, double *cpuSeconds = nullptr) {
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
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return false;
  if (cpuSeconds) {
    *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void removeAll(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// One program that imports the file: what it makes, how that is readied
// before a run (untimed), and the timed command.
struct Contender {
  std::string name;
  std::string made;                  // file or folder, removed before and after each run
  std::vector<std::string> prepare;  // run before the timed command when not empty
  std::vector<std::string> command;
};

void importOnce(benchmark::State &state, const Contender &c) {
  removeAll(c.made);
  if (!c.prepare.empty() && !run(c.prepare)) {
    state.SkipWithError(("could not prepare " + c.name).c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double once = 0;
    if (!run(c.command, &once)) {
      state.SkipWithError((c.name + " failed").c_str());
      break;
    }
    cpu += once;
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // The program's own processor time: on a busy machine it moves far less
  // than the wall clock, which also waits for the processor and the disk.
  state.counters["cpu_s"] =
      cpu / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  removeAll(c.made);
}

struct Comparison {
  std::size_t faster;  // contender expected to take less time
  std::size_t other;
  double goal;  // least wanted ratio: other's time / faster's time, same round
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The library's console report of every run, then the rounds summed up.
class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  RoundsReporter(std::vector<Contender> contenders, std::vector<Comparison> comparisons, int rounds)
      : ConsoleReporter(colorWanted() ? OO_Color : OO_None),
        contenders(std::move(contenders)),
        comparisons(std::move(comparisons)),
        rounds(rounds) {}

  // The name a run of a contender in a round is registered under.
  static std::string runName(const Contender &c, int round) {
    return "import/" + c.name + "/round:" + std::to_string(round);
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        for (int r = 0; r < rounds; ++r) {
          if (run.run_name.function_name == runName(contenders[i], r)) {
            seconds[{i, r}] = run.real_accumulated_time / static_cast<double>(run.iterations);
            const auto counter = run.counters.find("cpu_s");
            if (counter != run.counters.end()) cpuSeconds[{i, r}] = counter->second;
          }
        }
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nimport of %lld lines, %d interleaved rounds\n", static_cast<long long>(kLines),
                rounds);
    std::printf("lines/s, median of the rounds (slowest .. fastest round):\n");
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      std::vector<double> rates;
      for (int r = 0; r < rounds; ++r) {
        const auto it = seconds.find({i, r});
        if (it != seconds.end() && it->second > 0) rates.push_back(kLines / it->second);
      }
      if (rates.empty()) continue;
      std::printf("  %-22s %10.0f  (%.0f .. %.0f, %zu rounds)\n", contenders[i].name.c_str(),
                  median(rates), *std::min_element(rates.begin(), rates.end()),
                  *std::max_element(rates.begin(), rates.end()), rates.size());
    }
    std::printf("wall-clock time ratio, same round, median (range):\n");
    printRatios(seconds, true);
    std::printf("processor time ratio (user + system of the program), same round:\n");
    printRatios(cpuSeconds, false);
    std::printf(
        "differences: sqlite3 stores every line as a typed row, in one transaction with its\n"
        "rollback journal, synced at commit; tarnConsole keeps CLOSE per ticker and minute,\n"
        "folds as it goes, and syncs its store files when it saves them at exit.\n");
    std::fflush(stdout);
  }

 private:
  using Times = std::map<std::pair<std::size_t, int>, double>;  // by contender and round

  void printRatios(const Times &times, bool withGoal) const {
    for (const Comparison &c : comparisons) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) {
        const auto a = times.find({c.faster, r}), b = times.find({c.other, r});
        if (a != times.end() && b != times.end() && a->second > 0) {
          ratios.push_back(b->second / a->second);
        }
      }
      if (ratios.empty()) continue;
      const double m = median(ratios);
      const std::string what = contenders[c.other].name + " / " + contenders[c.faster].name;
      std::printf("  %-36s %6.2fx  (%.2fx .. %.2fx)", what.c_str(), m,
                  *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
      if (withGoal) std::printf("  goal %gx: %s", c.goal, m >= c.goal ? "met" : "NOT met");
      std::printf("\n");
    }
  }

  static bool colorWanted() {
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0;
  }

  std::vector<Contender> contenders;
  std::vector<Comparison> comparisons;
  int rounds;
  Times seconds;
  Times cpuSeconds;
};

// Takes "--name=value" out of the command line; empty when not given.
std::string takeFlag(int &argc, char **argv, const char *name) {
  const std::string prefix = std::string("--") + name + "=";
  std::string value;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = argv[i] + prefix.size();
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string baseline = takeFlag(argc, argv, "baseline_console");
  const std::string roundsFlag = takeFlag(argc, argv, "rounds");
  const int rounds = roundsFlag.empty() ? 7 : std::max(1, std::atoi(roundsFlag.c_str()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const Workspace &w = workspace();
  const std::string store = w.dir.file("store");
  const std::string db = w.dir.file("bars.db");
  std::vector<Contender> contenders = {
      {"tarnConsole", store, {}, {TARN_CONSOLE_PROGRAM, "-p", store, "-i", w.csv}},
      {"sqlite3",
       db,
       {"sqlite3", db, kTypedTable},
       {"sqlite3", db, ".import --csv --skip 1 " + w.csv + " bars"}},
  };
  std::vector<Comparison> comparisons = {{0, 1, 1.5}};
  if (!baseline.empty()) {
    const std::string baseStore = w.dir.file("baseline-store");
    contenders.push_back(
        {"baseline tarnConsole", baseStore, {}, {baseline, "-p", baseStore, "-i", w.csv}});
    comparisons.push_back({0, 2, 2.0});
  }

  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const Contender &c = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
      benchmark::RegisterBenchmark(RoundsReporter::runName(c, r).c_str(),
                                   [c](benchmark::State &state) { importOnce(state, c); })
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }

  RoundsReporter reporter(contenders, comparisons, rounds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
