#pragma once
// Console output of a benchmark program followed by the ratio of named pairs of benchmarks
// (real time of the first over the second), so each run compares against its plain alternative.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string numerator;
    std::string denominator;
    std::string label;  // printed before the ratio; empty: "numerator / denominator"
  };

  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& r : ratios_) {
      const auto a = times_.find(r.numerator);
      const auto b = times_.find(r.denominator);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      const std::string label = r.label.empty() ? r.numerator + " / " + r.denominator : r.label;
      std::printf("%s: %.2fx\n", label.c_str(), a->second / b->second);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

// Runs the benchmarks the command line selects and prints the ratios after them.
inline int runWithRatios(int argc, char** argv, std::vector<RatioReporter::Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelvo::bench
