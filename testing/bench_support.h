// What the benchmarks share besides the tests' support (the pixel types, the pattern clips): a
// script environment as a render uses it, the fps counter, and a console report that keeps
// each benchmark's time per iteration for the ratios printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

namespace qv::bench {

// The environment as a script's render runs it: no guard bytes.
inline host::Environment& Env() {
  static host::Environment* env = [] {
    host::EnvironmentOptions options;
    options.guard_frames = false;
    return new host::Environment(options);
  }();
  return *env;
}

inline void SetFps(benchmark::State& state) {
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The console report; afterwards Seconds(name) is the wall time in seconds of one iteration of
// the benchmark registered as name (the median where repetitions give one, else the last
// measurement).
class TimingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations <= 0) continue;
      const std::string& name = run.run_name.function_name;
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[name] = seconds;
        from_median_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !from_median_[name]) {
        seconds_[name] = seconds;
      }
    }
  }
  double Seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, bool> from_median_;
};

// A benchmark program's main: registers the benchmarks, runs those the command line selects
// with the given reporter, and cleans up.
template <typename Reporter>
int Main(int argc, char** argv, void (*register_benchmarks)()) {
  benchmark::Initialize(&argc, argv);
  register_benchmarks();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qv::bench
