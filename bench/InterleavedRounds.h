// The command line of a run that compares benchmarks with each other: each
// runs in several rounds, the rounds of all of them shuffled together, so that
// a change in the machine's load falls on both sides of a comparison alike.
// RatioReporter then compares the medians of the rounds.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

class InterleavedRounds {
 public:
  // Flags given on the command line come after these, so they win.
  InterleavedRounds(int argc, char **argv, int rounds)
      : flags{"--benchmark_enable_random_interleaving=true",
              "--benchmark_repetitions=" + std::to_string(rounds),
              "--benchmark_display_aggregates_only=true"} {
    args.push_back(argv[0]);
    for (std::string &flag : flags) args.push_back(flag.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    count = static_cast<int>(args.size());
    args.push_back(nullptr);
  }
  InterleavedRounds(const InterleavedRounds &) = delete;
  InterleavedRounds &operator=(const InterleavedRounds &) = delete;

  int argc() const { return count; }
  char **argv() { return args.data(); }
  // Google Benchmark set up with these flags; false when a flag is not its.
  bool initialize() {
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
  }

 private:
  std::vector<std::string> flags;
  std::vector<char *> args;
  int count = 0;
};

}  // namespace bench
