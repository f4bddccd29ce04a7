#pragma once
// The benchmarks' shared ending: the usual table, then for each case run as ".../ours/..." and
// ".../bare/..." the ratio of ours to bare of one figure where larger is better (above 1: ours
// is faster). On a busy machine run with `--benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true`: the two sides then take turns and the ratio is of
// their medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvalis::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Figure = std::function<double(const Run&)>;
  explicit RatioReporter(Figure figure) : figure_(std::move(figure)) {}

  // With --benchmark_repetitions the median of the repetitions counts (on a shared machine one
  // run says little); otherwise the one run.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = r.run_name.str();
      for (const char* side : {"/ours/", "/bare/"}) {
        auto at = name.find(side);
        if (at == std::string::npos) continue;
        auto& entry = cases_[name.substr(0, at) + "/" + name.substr(at + 6)];
        const bool ours = side[1] == 'o';
        bool& from_median = ours ? entry.ours_median : entry.bare_median;
        if (from_median && !median) continue;
        (ours ? entry.ours : entry.bare) = figure_(r);
        from_median = median;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %8s\n", "ours / bare", "ratio");
    for (const auto& [name, e] : cases_)
      if (e.ours > 0 && e.bare > 0) std::printf("%-44s %8.2f\n", name.c_str(), e.ours / e.bare);
  }

 private:
  struct Pair {
    double ours = 0, bare = 0;
    bool ours_median = false, bare_median = false;
  };
  Figure figure_;
  std::map<std::string, Pair> cases_;
};

inline int run_benchmarks(int argc, char** argv, RatioReporter::Figure figure) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(figure));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvalis::bench
