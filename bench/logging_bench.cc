// A log call below the threshold against a written one.
//
// In normal mode LogDebug only takes the calling statement's position: its
// values are never turned into text and nothing is written. LogError formats
// its values, encodes the JSON line and writes it to the log file. The
// "formatted" counter shows how many values each call turned into text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  SetUpLogging();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(log_folder, ignored);
  return 0;
}
