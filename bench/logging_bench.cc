// A log call below the threshold against a written one.
//
// In normal mode LogDebug only takes the calling statement's position: its
// values are never turned into text and nothing is written. LogError formats
// its values, encodes the JSON line and writes it to the log file. The
// "formatted" counter shows how many values each call turned into text.
// After the table, the dropped call's time is printed beside its target (a
// few nanoseconds) and the written call's time as a multiple of it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plinthkit/logginghelper/logging_helper.h"

namespace plinthkit::logginghelper {

// A value whose text form is costly and counted.
struct Costly {
  static inline std::atomic<int64_t> formatted{0};
};
void AppendTextForm(std::string& out, const Costly&) {
  ++Costly::formatted;
  for (int i = 0; i < 16; ++i) out += "costly-value ";
}

}  // namespace plinthkit::logginghelper

namespace {

using plinthkit::Error;
using plinthkit::logginghelper::Costly;
using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

std::string log_folder;

void SetUpLogging() {
  char pattern[] = "/tmp/zel-logging-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  log_folder = pattern;
  // Normal mode: error level and above reach the file.
  plinthkit::logginghelper::Init(log_folder + "/logs/updater.log", true, 100, 100, 100, false);
}

void ReportFormatted(benchmark::State& state, int64_t before) {
  state.counters["formatted"] = benchmark::Counter(static_cast<double>(Costly::formatted - before),
                                                   benchmark::Counter::kAvgIterations);
}

void BM_DroppedLogDebug(benchmark::State& state) {
  int64_t before = Costly::formatted;
  Error err("open ./metabase/ro/downloads/ZEL.zip: No such file or directory");
  for (auto _ : state) LogDebug("XXHashChecksum() Started", err, 52428800, Costly{});
  ReportFormatted(state, before);
}
BENCHMARK(BM_DroppedLogDebug);

void BM_WrittenLogError(benchmark::State& state) {
  int64_t before = Costly::formatted;
  Error err("open ./metabase/ro/downloads/ZEL.zip: No such file or directory");
  for (auto _ : state) LogError("XXHashChecksum() Started", err, 52428800, Costly{});
  ReportFormatted(state, before);
}
BENCHMARK(BM_WrittenLogError);

// The dropped call's target, in nanoseconds per call.
constexpr double kDroppedTargetNs = 5.0;

// The usual table, keeping each benchmark's time per call in nanoseconds.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  KeepingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double ns = run.GetAdjustedRealTime();
      if (run.time_unit == benchmark::kMicrosecond) ns *= 1e3;
      if (run.time_unit == benchmark::kMillisecond) ns *= 1e6;
      if (run.time_unit == benchmark::kSecond) ns *= 1e9;
      ns_per_call[run.run_name.function_name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_call;
};

void PrintSummary(const std::map<std::string, double>& ns_per_call) {
  auto dropped = ns_per_call.find("BM_DroppedLogDebug");
  auto written = ns_per_call.find("BM_WrittenLogError");
  if (dropped == ns_per_call.end()) return;
  std::printf("dropped LogDebug: %.2f ns per call   target <= %.1f ns\n", dropped->second,
              kDroppedTargetNs);
  if (written != ns_per_call.end() && dropped->second > 0) {
    std::printf("written LogError: %.0f ns per call, %.0fx the dropped call\n", written->second,
                written->second / dropped->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  SetUpLogging();
  benchmark::Initialize(&argc, argv);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintSummary(reporter.ns_per_call);
  std::error_code ignored;
  std::filesystem::remove_all(log_folder, ignored);
  return 0;
}
