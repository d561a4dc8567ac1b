#pragma once
// Console output of a benchmark program followed by the ratio of named pairs of benchmarks
// (real time of the first over the second), so each run compares against its plain alternative.
//
// Only the measured runs are kept, never the aggregate rows (mean, median, stddev, cv) that
// --benchmark_repetitions adds. With one run per benchmark the ratio is of those runs; with
// several it is the ratio of the medians, followed by the ratio of the minimums.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    // Benchmark names as registered, with their arguments and time type ("BM_Reconcile/0",
    // "BM_PrepareArchive/real_time"); settings such as a minimum time or repetitions are left out.
    std::string numerator;
    std::string denominator;
    std::string label;  // printed before the ratio; empty: "numerator / denominator"
  };

  // The measured values of one benchmark (seconds per iteration, or a counter's value).
  struct Summary {
    double median = 0;
    double minimum = 0;
    double maximum = 0;
    std::size_t count = 0;
  };

  explicit RatioReporter(std::vector<Ratio> ratios = {}) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
      Samples& samples = samples_[keyOf(run.run_name)];
      samples.seconds.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      for (const auto& [name, counter] : run.counters) samples.counters[name].push_back(counter.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& r : ratios_) {
      const auto a = summary(r.numerator);
      const auto b = summary(r.denominator);
      if (!a || !b || b->median <= 0 || b->minimum <= 0) continue;
      const std::string label = r.label.empty() ? r.numerator + " / " + r.denominator : r.label;
      if (a->count > 1 || b->count > 1) {
        std::printf("%s: %.2fx (medians), %.2fx (minimums)\n", label.c_str(), a->median / b->median,
                    a->minimum / b->minimum);
      } else {
        std::printf("%s: %.2fx\n", label.c_str(), a->median / b->median);
      }
    }
  }

  // The measured runs of a benchmark: their real time per iteration in seconds, or the value of
  // the named counter (for example "bytes_per_second"). Nothing when it did not run.
  std::optional<Summary> summary(const std::string& benchmark, const std::string& counter = {}) const {
    const auto found = samples_.find(benchmark);
    if (found == samples_.end()) return std::nullopt;
    std::vector<double> values;
    if (counter.empty()) {
      values = found->second.seconds;
    } else if (const auto c = found->second.counters.find(counter); c != found->second.counters.end()) {
      values = c->second;
    }
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return Summary{median, values.front(), values.back(), n};
  }

 private:
  struct Samples {
    std::vector<double> seconds;
    std::map<std::string, std::vector<double>> counters;
  };

  static std::string keyOf(const benchmark::BenchmarkName& name) {
    std::string key = name.function_name;
    for (const std::string* part : {&name.args, &name.time_type}) {
      if (!part->empty()) key += "/" + *part;
    }
    return key;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, Samples> samples_;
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
