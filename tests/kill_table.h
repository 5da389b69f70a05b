// The kill tables: whatever step of a road a kill interrupts, the next
// starts reach the state of an undisturbed run.
//
// A road is an installation folder made ready by `prepare` (earlier starts,
// files removed or changed by hand) and the start of the real zel-server that
// follows. The table is read from the running program: the undisturbed run
// carries the preloaded kill_shim (tests/programs/kill_shim.cc), which
// numbers every file-changing call below the installation folder (log file
// left out). Then, for each step in turn, the road is prepared afresh, the
// program is started with the shim set to kill it on entering that step, and
// plain starts follow until one ends its work; the folder is then compared,
// file by file by content hash, with the undisturbed run's.
//
// A run's work has ended when its start logged "Next run, the version will
// be : " and, unless the update cycle installed a new executable, the
// secure-browser task logged "SB Update Checking Ended": after that the
// program changes no file. The launcher that a run started is ended after
// each run, so that every start after a kill runs the installation check
// (a launcher left running would let it pass the check by).
//
// Writes that follow one another on the same file (the pieces of one body)
// leave states that differ only in the file's length; of each such run the
// first is taken, and the second when more follow (a file written in part);
// the step after the run leaves it whole.
//
// Runs one road at a time on the calling thread; the programs run in the
// test's own network namespace (netns-run), so ports 8888 and 4337 are free.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_harness.h"

namespace testing_support {

// Every file and folder of an installation but what differs between two
// undisturbed runs: "logs/" (the log's lines carry times) and
// "updates/cktime" (the next check's time, drawn at random). A folder is
// "<dir>", a file its content's xxHash in hexadecimal.
using FolderState = std::map<std::string, std::string>;
FolderState StateOf(const std::string& folder);

// The paths whose entries differ between two states, one a line, for a
// failure message.
std::string Differences(const FolderState& want, const FolderState& got);

// A step is told by its call, its path and how many steps of that call on
// that path came before it: the count of all steps varies between runs (a
// body arrives in pieces of varying number), that of one file's steps does
// not.
struct KillStep {
  long number = 0;      // the shim's count, for the printout
  std::string call;     // "open", "write", "rename", ...
  std::string path;     // relative to the installation folder, staged letters as XXXXXX
  long occurrence = 0;  // 1 for the first step of this call on this path
};

struct Road {
  std::string name;
  std::vector<std::string> args = {"safemode"};
  std::map<std::string, std::string> env;
  // Makes the installation folder ready for the road's start.
  std::function<void(const Installation&)> prepare;
};

struct StepOutcome {
  KillStep step;
  bool killed = false;  // false: the run ended its work before the step came
  bool converged = false;
  std::string differences;
};

struct TableResult {
  std::vector<KillStep> steps;       // the table, as the undisturbed run gave it
  std::vector<StepOutcome> outcomes;  // the steps tried
  FolderState undisturbed;
  std::string failure;  // set when the undisturbed run itself failed
};

// Records the road's table with the shim library at `shim` and tries the
// steps that `choose` picks from it (all when empty). Prints one line per
// step tried.
TableResult RunKillTable(const std::string& shim, const Road& road,
                         const std::function<std::vector<size_t>(size_t)>& choose = nullptr);

// Plain starts until one ends its work (at most a few: a start that
// installed a new executable is followed by one of it); false when none did.
bool RunUntilDone(const Installation& installation, const Road& road);

// Of `count` steps, `wanted` chosen at random with `seed` (all when fewer).
std::vector<size_t> SampleOf(size_t count, size_t wanted, unsigned seed);

}  // namespace testing_support
