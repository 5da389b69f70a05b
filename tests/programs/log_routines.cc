// The log routines in a process of their own, for the tests of what they do
// to the whole process (the one log file, the exit of a fatal line, heap use):
//   log_routines SCENARIO [FOLDER [debug]]
// Each scenario makes its calls and prints what it found out on standard
// output. The tests find the position of a call through the "// at: NAME"
// comment on its line.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/civil_time.h"
#include "platform/error.h"
#include "plinthkit/logginghelper/logging_helper.h"

// Every heap allocation of the process is counted, so that a scenario can
// show that a call did no heap work at all.
namespace {
std::atomic<long> heap_allocations{0};

void* CountedAllocation(std::size_t size, std::size_t alignment) {
  ++heap_allocations;
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) {
    block = nullptr;
  }
  return block;
}
void* ThrowingAllocation(std::size_t size, std::size_t alignment) {
  void* block = CountedAllocation(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
constexpr std::size_t kPlain = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t n) { return ThrowingAllocation(n, kPlain); }
void* operator new[](std::size_t n) { return ThrowingAllocation(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, kPlain);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return ThrowingAllocation(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return ThrowingAllocation(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAllocation(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace plinthkit::logginghelper {

// A value that counts how often it is turned into text; found by the log
// routines through argument-dependent lookup.
struct Counted {
  static inline std::atomic<int> formatted{0};
};
void AppendTextForm(std::string& out, const Counted&) {
  ++Counted::formatted;
  out += "counted";
}

namespace {

using platform::Error;

std::string folder;
bool debug = false;

// Logging into FOLDER/logs/updater.log, times in UTC.
void InitInFolder() {
  setenv("TZ", "UTC", 1);
  platform::ReloadLocalZone();
  Init(folder + "/logs/updater.log", true, 100, 100, 100, debug);
}

const std::map<std::string, std::function<void()>> kScenarios = {
    {"normal",
     [] {
       InitInFolder();
       LogDebug("Executable Path: ", "/opt/zel");
       LogInfo("info", 1);
       LogError("Client: ", "NORB", -7, Error("boom"), Error(), std::vector<int>{1, 2});  // at: normal
       LogError();
     }},
    {"levels",
     [] {
       InitInFolder();
       using namespace std::string_literals;
       LogDebug("say \"hi\"\n", "\x01"s);  // at: levels
       LogInfo("C:\\x");
       LogError("\xff");
     }},
    {"dropped",
     [] {
       InitInFolder();
       LogDebug("dropped");
       LogInfo("dropped");
     }},
    {"run",
     [] {
       InitInFolder();
       LogError("run");  // at: run
     }},
    {"counted",
     [] {
       InitInFolder();
       Counted::formatted = 0;
       LogDebug(Counted{});
       LogInfo(Counted{});
       LogError(Counted{});
       printf("%d", Counted::formatted.load());
     }},
    {"allocations",
     [] {
       InitInFolder();
       const std::string value = "a value too long to be held without the heap";
       const Error err("open ./metabase/ro/downloads/ZEL.zip: No such file or directory");
       long before = heap_allocations.load();
       LogDebug("Executable Path: ", value, 52428800, err);
       LogInfo(value, std::vector<int>{});
       long made = heap_allocations.load() - before;
       printf("%s", made > 0 ? "allocates" : "none");
     }},
    {"fatal",
     [] {
       InitInFolder();
       LogError("before");
       LogFatal("cannot go on: ", Error("listen tcp :8888: address already in use"));  // at: fatal
       printf("still running");
     }},
    {"fatal-line-lost",
     [] {
       Init(folder + "/logs/updater.log", true, 100, 100, 100, false);
       LogFatal("gone");
       printf("still running");
     }},
    {"write-failure",
     [] {
       InitInFolder();
       LogError("lost one");
       LogError("lost two");
       // With the obstacle gone, the next line opens the file afresh.
       std::filesystem::remove(folder + "/logs");
       LogError("kept");
       printf("went on");
     }},
    {"threads",
     [] {
       InitInFolder();
       constexpr int kThreads = 8;
       constexpr int kLinesEach = 400;
       std::vector<std::thread> threads;
       for (int t = 0; t < kThreads; ++t) {
         threads.emplace_back([t] {
           for (int i = 0; i < kLinesEach; ++i) LogError(t, i, std::string(i % 97, 'x'));
         });
       }
       for (auto& thread : threads) thread.join();
     }},
    {"before-init",
     [] {
       LogDebug("a", 1);  // at: before-init
       LogInfo();
       LogError("x ", "y", Error());
     }},
    {"file-logging-off",
     [] {
       Init(folder + "/logs/updater.log", false, 100, 100, 100, false);
       LogDebug("shown");  // at: file-logging-off
     }},
    {"console-fatal",
     [] {
       LogFatal("Listen Failed: ", 8888);
       printf("still running");
     }},
    {"fatal-local-time",
     [] {
       setenv("TZ", "Asia/Kolkata", 1);
       platform::ReloadLocalZone();
       // The expected date-time prefix, for a time within the same second.
       platform::CivilTime t = platform::LocalCivilTime(std::chrono::system_clock::now());
       printf("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
              t.second);
       fflush(stdout);
       ExitWithFatalLine("message");
     }},
};

}  // namespace
}  // namespace plinthkit::logginghelper

int main(int argc, char** argv) {
  namespace log = plinthkit::logginghelper;
  auto scenario = argc >= 2 ? log::kScenarios.find(argv[1]) : log::kScenarios.end();
  if (scenario == log::kScenarios.end()) {
    fprintf(stderr, "usage: log_routines SCENARIO [FOLDER [debug]]\n");
    return 2;
  }
  if (argc >= 3) log::folder = argv[2];
  log::debug = argc >= 4 && std::string(argv[3]) == "debug";
  scenario->second();
  fflush(nullptr);
  return 0;
}
