/*
 * Runs the kill tables. RunOnce starts the program once and watches only the log lines written
 * after the start. It stops when the work has ended, the process has gone, or 180 seconds have
 * passed, and it then ends the program and its running copy. RunKillTable runs a road undisturbed
 * with the shim, takes its steps through ReadSteps and Table, and takes the folder's state with
 * StateOf. Then, for each chosen step, it runs a fresh installation with the shim set to kill at
 * that step, restarts it with RunUntilDone and compares the states.
 */
#include "tests/kill_table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/xxhash64.h"
#include "tests/processes.h"
#include "tests/test_support.h"
#include "updater/utilities/box_server.h"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunLimit = std::chrono::seconds(180);
constexpr int kMostRestarts = 4;

enum class RunEnd {
  kWorkDone,  // the start ended its work
  kUpdated,   // it installed a new executable: the next start runs that one
  kEnded,     // the process ended first (killed, or a fatal exit)
  kTimedOut,
};

// One start of the installation's program, until its work has ended; the
// program and the launcher it started are ended afterwards.
RunEnd RunOnce(const Installation& installation, const Road& road,
               std::map<std::string, std::string> env) {
  // Only text after this mark counts; if the log has shrunk since, the whole log is searched.
  const size_t mark = installation.ReadLog().size();
  // emplace keeps a key the caller already set, so the shim variables passed in override the
  // road's.
  for (const auto& [name, value] : road.env) env.emplace(name, value);
  std::unique_ptr<BackgroundProgram> program = StartProgram(installation, road.args, env);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  RunEnd end = RunEnd::kTimedOut;
  for (;;) {
    const std::string log = installation.ReadLog();
    const std::string fresh = log.size() >= mark ? log.substr(mark) : log;
    // With no "Failed To Update", the start counts as one that installed an update. After a failed
    // update it counts as done only once the secure-browser end is logged; until then the loop
    // keeps waiting.
    if (fresh.find("Next run, the version will be : ") != std::string::npos) {
      if (fresh.find("Failed To Update") == std::string::npos) {
        end = RunEnd::kUpdated;
        break;
      }
      if (fresh.find("SB Update Checking Ended") != std::string::npos) {
        end = RunEnd::kWorkDone;
        break;
      }
    }
    // The log is checked first, so a program that logged its end and then exited still counts as
    // done.
    if (!program->running()) {
      end = RunEnd::kEnded;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  program->Stop();
  KillProcessesRunning(installation.Path(updater::utilities::kRunningCopy));
  return end;
}

std::vector<KillStep> ReadSteps(const std::string& record) {
  std::vector<KillStep> steps;
  std::map<std::pair<std::string, std::string>, long> seen;
  std::istringstream in(ReadFileOrEmpty(record));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    KillStep step;
    fields >> step.number >> step.call;
    std::getline(fields >> std::ws, step.path);
    // Occurrences count from 1 for each call and path: the lines "3 write a" and "7 write a" get 1
    // and 2. getline keeps spaces in paths. A missing record gives no steps.
    step.occurrence = ++seen[{step.call, step.path}];
    steps.push_back(step);
  }
  return steps;
}

// Of each run of writes to one file, the first, and the second when more
// follow.
std::vector<KillStep> Table(const std::vector<KillStep>& steps) {
  std::vector<KillStep> table;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto same = [&](size_t a, size_t b) {
      return steps[a].call == "write" && steps[b].call == "write" &&
             steps[a].path == steps[b].path;
    };
    size_t run = 0;  // how many writes to this file come just before this one
    while (run < i && same(i - run - 1, i)) ++run;
    const bool more_follow = i + 2 < steps.size() && same(i, i + 1) && same(i, i + 2);
    if (run == 0 || (run == 1 && more_follow)) table.push_back(steps[i]);
  }
  return table;
}

std::string Resolved(const std::string& path) { return fs::canonical(path).string(); }

std::string StepText(const KillStep& step) {
  return "#" + std::to_string(step.number) + " " + step.call + " " + step.path + " (" +
         std::to_string(step.occurrence) + ")";
}

}  // namespace

bool RunUntilDone(const Installation& installation, const Road& road) {
  // A death or an update is followed by another start, up to four in all; a time-out ends the
  // attempts at once.
  for (int start = 0; start < kMostRestarts; ++start) {
    RunEnd end = RunOnce(installation, road, {});
    if (end == RunEnd::kWorkDone) return true;
    if (end == RunEnd::kTimedOut) return false;
  }
  return false;
}

FolderState StateOf(const std::string& folder) {
  FolderState state;
  if (!fs::exists(folder)) return state;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), folder).string();
    if (relative == "logs") {
      // The iterator does not enter logs at all.
      it.disable_recursion_pending();
      continue;
    }
    if (relative == "updates/cktime") continue;
    if (it->is_directory()) {
      state[relative] = "<dir>";
    } else {
      char hex[17];
      snprintf(hex, sizeof hex, "%016llx",
               static_cast<unsigned long long>(platform::Xxh64(ReadFileOrEmpty(it->path()))));
      state[relative] = hex;
    }
  }
  return state;
}

std::string Differences(const FolderState& want, const FolderState& got) {
  std::string text;
  for (const auto& [path, value] : want) {
    auto found = got.find(path);
    if (found == got.end()) {
      text += "  missing: " + path + "\n";
    } else if (found->second != value) {
      text += "  differs: " + path + "\n";
    }
  }
  for (const auto& [path, value] : got) {
    if (!want.contains(path)) text += "  left over: " + path + "\n";
  }
  return text;
}

std::vector<size_t> SampleOf(size_t count, size_t wanted, unsigned seed) {
  std::vector<size_t> all(count);
  for (size_t i = 0; i < count; ++i) all[i] = i;
  // The same seed always picks the same steps, and sorting keeps them in table order.
  if (wanted >= count) return all;
  std::mt19937 random(seed);
  std::shuffle(all.begin(), all.end(), random);
  all.resize(wanted);
  std::sort(all.begin(), all.end());
  return all;
}

TableResult RunKillTable(const std::string& shim, const Road& road,
                         const std::function<std::vector<size_t>(size_t)>& choose) {
  TableResult result;
  ScopedTempDir scratch;
  const std::string record = scratch.path() + "/steps";
  {
    Installation installation;
    road.prepare(installation);
    // Only this start carries the shim, because RunUntilDone passes no shim variables. The record
    // therefore holds this start's steps alone.
    RunEnd end = RunOnce(installation, road,
                         {{"LD_PRELOAD", shim},
                          {"KILL_TABLE_ROOT", Resolved(installation.path())},
                          {"KILL_TABLE_RECORD", record},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
    if (end == RunEnd::kUpdated && !RunUntilDone(installation, road)) end = RunEnd::kTimedOut;
    if (end != RunEnd::kWorkDone && end != RunEnd::kUpdated) {
      result.failure = "the undisturbed run did not end its work:\n" + installation.ReadLog();
      return result;
    }
    // The state is read before the installation goes out of scope.
    result.undisturbed = StateOf(installation.path());
  }
  result.steps = Table(ReadSteps(record));
  std::vector<size_t> chosen;
  if (choose) {
    chosen = choose(result.steps.size());
  } else {
    for (size_t i = 0; i < result.steps.size(); ++i) chosen.push_back(i);
  }
  for (size_t index : chosen) {
    StepOutcome outcome;
    outcome.step = result.steps[index];
    Installation installation;
    road.prepare(installation);
    const std::string kill_record = scratch.path() + "/kill-" + std::to_string(index);
    RunEnd end = RunOnce(installation, road,
                         {{"LD_PRELOAD", shim},
                          {"KILL_TABLE_ROOT", Resolved(installation.path())},
                          {"KILL_TABLE_RECORD", kill_record},
                          {"KILL_TABLE_AT_CALL", outcome.step.call},
                          {"KILL_TABLE_AT_PATH", outcome.step.path},
                          {"KILL_TABLE_AT", std::to_string(outcome.step.occurrence)},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
    // The step the kill came at is the last one the shim saw.
    std::vector<KillStep> reached = ReadSteps(kill_record);
    // The kill counts only if the process ended and its last recorded step is exactly the target.
    outcome.killed = end == RunEnd::kEnded && !reached.empty() &&
                     reached.back().call == outcome.step.call &&
                     reached.back().path == outcome.step.path &&
                     reached.back().occurrence == outcome.step.occurrence;
    // Plain starts follow whether or not the kill happened; differences is empty when the states
    // match.
    if (RunUntilDone(installation, road)) {
      FolderState state = StateOf(installation.path());
      outcome.converged = state == result.undisturbed;
      outcome.differences = Differences(result.undisturbed, state);
    } else {
      outcome.differences = "  no later start ended its work\n" + installation.ReadLog();
    }
    printf("[kill table] %s: step %zu/%zu %s: %s%s\n", road.name.c_str(), index + 1,
           result.steps.size(), StepText(outcome.step).c_str(),
           outcome.killed ? "killed" : "not reached", outcome.converged ? ", converged" : "");
    fflush(stdout);
    result.outcomes.push_back(outcome);
  }
  return result;
}

}  // namespace testing_support
