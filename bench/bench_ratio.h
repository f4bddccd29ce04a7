#pragma once
// The benchmarks' shared ending: the usual table, then for each case run as ".../ours/..." and
// ".../bare/..." the ratio of ours to bare of one figure where larger is better (above 1: ours
// is faster).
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

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      for (const char* side : {"/ours/", "/bare/"}) {
        auto at = name.find(side);
        if (at == std::string::npos) continue;
        auto& entry = cases_[name.substr(0, at) + "/" + name.substr(at + 6)];
        (side[1] == 'o' ? entry.ours : entry.bare) = figure_(r);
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
