// The console report of a run, then pairs of its benchmarks compared as the
// ratio of their times per iteration, so that both sides of each comparison
// come from the same run on the same machine load.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Comparison {
  const char *what;
  // Benchmark function names: the ratio is numerator's time / denominator's.
  const char *numerator;
  const char *denominator;
  double goal = 0;  // the least ratio wanted; 0 for none
  // Printed under the ratio: where the two sides do not do the same work.
  const char *note = nullptr;
  double most = 0;  // the largest ratio wanted; 0 for none
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string title, std::vector<Comparison> comparisons)
      : ConsoleReporter(colorWanted() ? OO_Color : OO_None),
        title(std::move(title)),
        comparisons(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // With repetitions their median stands for the benchmark; it is
      // reported after them.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type == Run::RT_Iteration || median) && !run.error_occurred) {
        // In seconds: the two sides may be shown in different units.
        seconds[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%s:\n", title.c_str());
    int width = 0;
    for (const Comparison &c : comparisons) width = std::max(width, int(std::strlen(c.what)));
    for (const Comparison &c : comparisons) {
      const auto top = seconds.find(c.numerator), bottom = seconds.find(c.denominator);
      if (top == seconds.end() || bottom == seconds.end() || bottom->second <= 0) continue;
      const double ratio = top->second / bottom->second;
      std::printf("  %-*s %8.2fx", width, c.what, ratio);
      if (c.goal > 0) std::printf("  (goal %gx: %s)", c.goal, ratio >= c.goal ? "met" : "NOT met");
      if (c.most > 0)
        std::printf("  (goal at most %gx: %s)", c.most, ratio <= c.most ? "met" : "NOT met");
      std::printf("\n");
      if (c.note) std::printf("    %s\n", c.note);
    }
    std::fflush(stdout);
  }

  // A benchmark's time per iteration; 0 when it did not run or failed.
  double secondsOf(const std::string &function) const {
    const auto it = seconds.find(function);
    return it == seconds.end() ? 0 : it->second;
  }

 private:
  // What the library's own reporter does with --benchmark_color=auto.
  static bool colorWanted() {
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0;
  }

  std::string title;
  std::vector<Comparison> comparisons;
  std::map<std::string, double> seconds;
};

// The main of a benchmark program: the library's command line, setUp, one run
// reported with its comparisons, tearDown.
inline int runAndCompare(int argc, char **argv, std::string title,
                         std::vector<Comparison> comparisons,
                         const std::function<void()> &setUp = {},
                         const std::function<void()> &tearDown = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (setUp) setUp();
  RatioReporter reporter(std::move(title), std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (tearDown) tearDown();
  return 0;
}

}  // namespace bench
