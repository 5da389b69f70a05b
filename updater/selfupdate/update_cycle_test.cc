/*
 * Runs BackgroundRun against a scratch installation in a temporary folder: a fake update server, a
 * loopback status service and collaborator fakes that append their names to one shared Events
 * list. Each test checks the returned error, the order of recorded events, the log lines read back
 * from the JSON log file, and files such as the next-check file. The secure-browser refresh runs
 * on a detached thread, so tests count the events before a run and compare only what was recorded
 * after that count. UpdateStatusURL is a global; SetUp points it at the fake service and TearDown
 * puts it back.
 */
#include "updater/selfupdate/update_cycle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "plinthkit/logginghelper/logging_helper.h"
#include "tests/fake_update_server.h"
#include "tests/test_support.h"
#include "updater/selfupdate/next_check.h"
#include "updater/service_addresses.h"

namespace updater::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::FakeUpdateServer;
using testing_support::MatchesLayout;
using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::ScopedTimeZone;
using testing_support::WriteFileOrDie;

// The path part of every status address the fakes hand out; uploads are checked to arrive on
// exactly this path.
constexpr char kStatusPath[] = "/o/updatestatus/upload";

// One log line as the tests compare it: the "L" field as level and the text inside the message's
// brackets; the defaulted == lets EXPECT_EQ compare whole vectors.
struct LogLine {
  std::string level;
  std::string values;  // the text between the position's brackets
  bool operator==(const LogLine&) const = default;
};
// Lets gtest print a LogLine readably in failure messages.
void PrintTo(const LogLine& line, std::ostream* out) {
  *out << line.level << " [" << line.values << "]";
}

// Parses each line of the log file as JSON and keeps the text after the first '[' minus the
// message's last character. Example: "x [a b]" has open = 2, so substr(3, 7 - 2 - 2) gives "a b".
// A missing file gives no lines.
std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::istringstream in(ReadFileOrEmpty(path));
  for (std::string text; std::getline(in, text);) {
    nlohmann::json line = nlohmann::json::parse(text);
    std::string message = line["M"];
    size_t open = message.find('[');
    // Flags a message without a bracket.
    EXPECT_NE(std::string::npos, open) << message;
    lines.push_back({line["L"], message.substr(open + 1, message.size() - open - 2)});
  }
  return lines;
}

// What the collaborators were asked to do, in order, from any thread.
class Events {
 public:
  // Appends under the lock and wakes every Await, so a waiter sees the name as soon as it is
  // recorded.
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    changed_.notify_all();
  }
  std::vector<std::string> names() const { return since(0); }
  // What happened after the first `count` events.
  std::vector<std::string> since(size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is clamped to the size, so a count larger than the list gives an empty result
    // instead of a begin past the end.
    return {names_.begin() + static_cast<std::ptrdiff_t>(std::min(count, names_.size())),
            names_.end()};
  }
  // True once `name` has happened, waiting up to a few seconds.
  bool Await(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked first and after each wake-up; false after ten seconds without the
    // name.
    return changed_.wait_for(lock, seconds(10), [&] {
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    });
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

// The status service on loopback: records every upload and answers with
// `status`.
class FakeStatusService {
 public:
  struct Upload {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };

  // Registers one handler for POST on any path, binds an ephemeral loopback port, listens on its
  // own thread and waits until the server runs, so url() is usable as soon as construction ends.
  explicit FakeStatusService(std::shared_ptr<Events> events) : events_(std::move(events)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The upload is stored before the event is added, so a test that sees "status upload" also
        // finds the upload.
        uploads_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
      }
      events_->Add("status upload");
      // Read on the server thread for every answer; tests set it before running the cycle.
      res.status = status;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(2));
  }
  // Stop must come before the join: listen_after_bind blocks until the server is stopped.
  ~FakeStatusService() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + kStatusPath; }
  std::vector<Upload> uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
  }

  // The HTTP status of every answer; AnyAnswerOfTheStatusServiceIsFollowedByTheCleanUp shows the
  // cycle goes on whatever it is.
  int status = 200;

 private:
  std::shared_ptr<Events> events_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
};

// A loopback port that takes connections and never answers them.
class SilentPort {
 public:
  // A listening socket whose connections are never accepted: the kernel completes the connect, but
  // no reply ever comes, so a client waits until its own time limit.
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port zero from the zeroed address lets the kernel pick a free port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), size));
    EXPECT_EQ(0, listen(fd_, 8));
    // Reads back the port the kernel picked.
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size));
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + kStatusPath; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The first two debug lines of any run that gets past the due check; the values keep the logged
// text's trailing space.
const LogLine kStarted{"DEBUG", "BackgroundRun() Started "};
const LogLine kDue{"DEBUG", "u.wantUpdate() true "};

// A scratch installation: the stand-in executable's folder, the log at debug
// level and a fake for every collaborator of the cycle.
class UpdateCycleTest : public ::testing::Test {
 protected:
  // Builds a fresh installation before each test; ForceCheck makes every run due whatever the
  // next-check file holds.
  void SetUp() override {
    ResetLog();
    WriteFileOrDie(exe_, "old image");
    u_.CurrentVersion = "24.01.02";
    u_.ApiURL = update_server_.Base() + "/api/";
    u_.BinURL = update_server_.Base() + "/bin/";
    u_.CmdName = "TARNUpdate";
    // With executable_folder set to the temporary folder this becomes <temp>/updates, where the
    // next-check file goes.
    u_.Dir = "updates/";
    u_.ForceCheck = true;
    // The global address is saved so TearDown can restore it for later tests.
    saved_status_url_ = UpdateStatusURL;
    UpdateStatusURL = status_.url();

    steps_.executable_folder = dir_.path();
    steps_.replacer = &replacer_;
    update_steps_.replacer = &replacer_;
    // A no-op pause keeps the update step from sleeping.
    update_steps_.pause = [](seconds) {};
    // Lambdas hold this shared copy, so Events stays alive for a detached refresh thread that
    // outlives the fixture.
    std::shared_ptr<Events> events = events_;
    // By default the update server publishes the running version.
    PublishRunningVersion();
    steps_.update = [this, events](Updater& u) {
      events->Add("update");
      return update(u, update_steps_);
    };
    // Looks for a centre folder with the "cc_" prefix below the temporary folder; the centre tests
    // create it under metabase/ro.
    steps_.centerDirectory = [this] { return GetCenterDirectoryPath(dir_.path(), "cc_"); };
    steps_.checkZELStatus = [this, events] {
      events->Add("checkZELStatus");
      // Read when called, so a case can change the answer between runs.
      return launcher_answers_;
    };
    steps_.checkAndExtractArtifacts = [events] {
      events->Add("checkAndExtractArtifacts");
      // An error the cycle does not use; the run's result stays the update step's error.
      return Error("manifest unreadable");
    };
    steps_.CheckSBUpdate = [events] { events->Add("CheckSBUpdate"); };
    steps_.deleteOldArtifacts = [events] {
      events->Add("deleteOldArtifacts");
      return Error("manifest unreadable");
    };
  }
  void TearDown() override { UpdateStatusURL = saved_status_url_; }

  // Publishes the version SetUp gives as running, so the real update step ends with "NO_UPDATES".
  void PublishRunningVersion() {
    // A digest of the right length; the version decides before it is used.
    update_server_.SetAnswer(
        "/api/TARNUpdate/windows-amd64.json",
        testing_support::Answer::Body(
            R"({"Version":"24.01.02","Sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})"));
  }

  // The update step installs 24.02.01.
  void SucceedUpdate() {
    std::shared_ptr<Events> events = events_;
    // Replaces the update step with one that reports success; the version it sets is what the
    // status upload sends.
    steps_.update = [events](Updater& u) {
      events->Add("update");
      u.Info.Version = "24.02.01";
      return Error();
    };
  }

  // A fresh, empty log at debug level.
  void ResetLog() {
    // The old log is removed before Init so Log() holds only the lines of the next run.
    fs::remove_all(dir_.path() + "/logs");
    plinthkit::logginghelper::Init(dir_.path() + "/logs/updater.log", true, 0, 10, 0, true);
  }

  std::vector<LogLine> Log() const { return ReadLog(dir_.path() + "/logs/updater.log"); }
  std::string updates() const { return dir_.path() + "/updates"; }
  std::string cktime() const { return dir_.path() + "/updates/cktime"; }

  // Declared first: the members below are initialised from dir_.path(), and members are
  // initialised in declaration order.
  ScopedTempDir dir_;
  std::string exe_ = dir_.path() + "/ZEL_Server.exe";
  // A replacer whose executable path lookup succeeded, pointing at the file SetUp writes.
  platform::ExecutableReplacer replacer_{platform::PathResult{exe_, Error()}};
  FakeUpdateServer update_server_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  // Declared after events_, which it needs at construction.
  FakeStatusService status_{events_};
  std::string saved_status_url_;
  Updater u_;
  UpdateSteps update_steps_;
  CycleSteps steps_;
  bool launcher_answers_ = false;
};

TEST_F(UpdateCycleTest, NoOtherVersionChecksTheLauncherAndStartsTheSecureBrowserRefresh) {
  struct {
    bool launcher_answers;
    std::vector<std::string> events;
    std::vector<LogLine> log;
  } cases[] = {
      {false,
       {"update", "checkZELStatus", "checkAndExtractArtifacts"},
       {kStarted, kDue, {"ERROR", "No Updates Found"}}},
      {true,
       {"update", "checkZELStatus"},
       {kStarted,
        kDue,
        {"ERROR", "No Updates Found"},
        {"DEBUG", "ZEL Server is Already Running..!!"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher_answers);
    // Clears the previous case's next-check file so this case's file is checked alone.
    fs::remove_all(dir_.path() + "/updates");
    ResetLog();
    std::shared_ptr<Events> events = events_;
    size_t events_before = events->names().size();
    launcher_answers_ = c.launcher_answers;
    // The secure-browser refresh is still running when the cycle returns.
    std::promise<void> release;
    // Shared because std::function needs a copyable callable and a plain future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    // The refresh blocks until release, so the events checked next prove that BackgroundRun
    // returned without waiting for it.
    steps_.CheckSBUpdate = [events, released] {
      events->Add("CheckSBUpdate");
      released.wait();
      events->Add("CheckSBUpdate ended");
    };
    // A zone three hours ahead of UTC, as the "+03:00" expected below shows.
    ScopedTimeZone zone("ZLT-3");

    auto before = system_clock::now();
    Error err = BackgroundRun(u_, steps_);
    auto after = system_clock::now();

    EXPECT_EQ("NO_UPDATES", err.message());
    EXPECT_EQ("24.01.02", u_.Info.Version);
    // The detached thread may not have run yet when the cycle returns.
    EXPECT_TRUE(events->Await("CheckSBUpdate"));
    std::vector<std::string> done = events->since(events_before);
    // The refresh runs on another thread, so its place in the list depends on timing and it is
    // left out of the comparison.
    std::erase(done, "CheckSBUpdate");
    EXPECT_EQ(c.events, done) << "the cycle does not wait for the refresh";
    EXPECT_EQ(c.log, Log());
    // Lets the refresh end before the next case replaces CheckSBUpdate.
    release.set_value();
    EXPECT_TRUE(events->Await("CheckSBUpdate ended"));

    // The next check lies 24 to 48 hours ahead, written in the local zone.
    std::string text = ReadFileOrEmpty(cktime());
    EXPECT_TRUE(MatchesLayout(text, "####-##-##T##:##:##+03:00")) << text;
    std::optional<CheckTime> next = ParseRfc3339(text);
    ASSERT_TRUE(next.has_value()) << text;
    // The file holds whole seconds, so the lower bound is floored; the bounds are the 24-hour
    // delay plus a spread of up to 24 hours.
    EXPECT_LE(CheckTime::From(floor<seconds>(before + hours(24))), *next);
    EXPECT_LT(*next, CheckTime::From(after + hours(48)));
  }
  // No update succeeded, so nothing was reported.
  EXPECT_TRUE(status_.uploads().empty());
}

TEST_F(UpdateCycleTest, DevBuildMakesTheFolderAndNothingElse) {
  u_.CurrentVersion = "dev";
  // A "dev" build stops at the due check, after the folder is made and before the next-check file
  // is written.
  EXPECT_TRUE(BackgroundRun(u_, steps_).ok());
  EXPECT_TRUE(fs::is_directory(updates()));
  EXPECT_FALSE(fs::exists(cktime()));
  EXPECT_EQ(std::vector<LogLine>{kStarted}, Log());
  // Gives any wrongly started refresh thread time to record before the check.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(events_->names().empty());
}

TEST_F(UpdateCycleTest, UpdateFolderIsMadeWithFullPermissions) {
  // With no creation mask the folders show the full 0777 mode the cycle asks for.
  const mode_t old_mask = umask(0);
  u_.CurrentVersion = "dev";
  u_.Dir = "deeper/updates/";
  Error err = BackgroundRun(u_, steps_);
  // Restored before the assertions, so a failing ASSERT does not leave the mask at zero.
  umask(old_mask);
  EXPECT_TRUE(err.ok()) << err.message();
  struct stat st;
  ASSERT_EQ(0, stat((dir_.path() + "/deeper/updates").c_str(), &st));
  // Both the update folder and the folder made above it carry the mode.
  EXPECT_EQ(0777u, st.st_mode & 07777u);
  ASSERT_EQ(0, stat((dir_.path() + "/deeper").c_str(), &st));
  EXPECT_EQ(0777u, st.st_mode & 07777u);
}

TEST_F(UpdateCycleTest, ANextCheckFileTheUserMayWriteButNotReadIsRewrittenAndTheCycleGoesOn) {
  fs::create_directories(updates());
  WriteFileOrDie(cktime(), "an older and longer content than any timestamp");
  // Write-only: the cycle cannot read the old time but can replace it.
  ASSERT_EQ(0, chmod(cktime().c_str(), 0200));
  // The installation belongs to the user the cycle runs as.
  const unsigned nobody = testing_support::kNobodyId;
  // Changing owners needs privileges; the installation goes to kNobodyId so the child run as that
  // user owns every file.
  ASSERT_EQ(0, chown(dir_.path().c_str(), nobody, nobody));
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(0, lchown(entry.path().c_str(), nobody, nobody)) << entry.path();
  }
  // The cycle runs in a process of its own (tests/programs/updater_steps.cc)
  // with the fixture's installation; its collaborators say on the output
  // stream that they ran, the update finding none, the launcher answering.
  ScopedTimeZone zone("ZLT-3");

  testing_support::RunResult child =
      testing_support::RunAsNobody("updater_steps", {"cycle", dir_.path(), status_.url()});
  EXPECT_EQ(0, child.exit_status) << child.err;
  // The update step, then the launcher check, which answers, so no artifact check, then the run's
  // error message.
  EXPECT_EQ("update\ncheckZELStatus\nNO_UPDATES\n", child.out);
  std::string text = ReadFileOrEmpty(cktime());
  EXPECT_TRUE(MatchesLayout(text, "####-##-##T##:##:##+03:00")) << text;
  EXPECT_EQ((std::vector<LogLine>{kStarted, kDue, {"DEBUG", "ZEL Server is Already Running..!!"}}),
            Log());
}

TEST_F(UpdateCycleTest, PreparationFailuresEndTheRunBeforeTheUpdate) {
  // A next-check file that cannot be written: no error, nothing else.
  fs::create_directories(cktime());
  EXPECT_TRUE(BackgroundRun(u_, steps_).ok());
  EXPECT_EQ(std::vector<LogLine>{kStarted}, Log());
  fs::remove_all(updates());
  ResetLog();

  // An update folder that cannot be made: the file system's error.
  WriteFileOrDie(updates(), "a file where the folder belongs");
  // A file where the update folder belongs: the error starts with "mkdir <path>: ".
  Error err = BackgroundRun(u_, steps_);
  EXPECT_EQ(0u, err.message().rfind("mkdir " + updates() + ": ", 0)) << err.message();
  EXPECT_EQ(std::vector<LogLine>{kStarted}, Log());
  fs::remove(updates());
  ResetLog();

  // No new image can be placed beside the executable: the precheck's error,
  // naming the probe file.
  WriteFileOrDie(dir_.path() + "/bin", "a file, so nothing can be made below it");
  platform::ExecutableReplacer blocked{
      platform::PathResult{dir_.path() + "/bin/ZEL_Server.exe", Error()}};
  steps_.replacer = &blocked;
  err = BackgroundRun(u_, steps_);
  EXPECT_EQ("open " + dir_.path() + "/bin/.ZEL_Server.exe.new: Not a directory", err.message());
  EXPECT_EQ((std::vector<LogLine>{kStarted, kDue}), Log());
  // The next-check file was written before the precheck failed, because the due check comes first.
  EXPECT_TRUE(fs::exists(cktime()));

  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(events_->names().empty());
}

TEST_F(UpdateCycleTest, LostExecutablePathWorksFromTheWorkingFolderAndFailsThePrecheck) {
  ScopedTempDir working;
  working.Enter();
  // The replacer's path lookup error; Precheck returns it unchanged.
  const Error lookup("readlink /proc/self/exe: No such file or directory");
  platform::ExecutableReplacer lost{platform::PathResult{"", lookup}};
  steps_.replacer = &lost;
  // No executable folder, so the update folder and next-check file are made in the working folder
  // entered above.
  steps_.executable_folder = "";
  Error err = BackgroundRun(u_, steps_);
  EXPECT_EQ(lookup.message(), err.message());
  EXPECT_TRUE(fs::exists(working.path() + "/updates/cktime"));
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_TRUE(events_->names().empty());
}

TEST_F(UpdateCycleTest, WithoutForcedCheckTheStoredTimeDecides) {
  // Without a forced check, the stored time decides: the cases show that a missing file, a past
  // time or the zero time make a check due, while a future time, text that is no timestamp or a
  // trailing line end do not.
  u_.ForceCheck = false;
  auto now = system_clock::now();
  struct {
    const char* name;
    std::optional<std::string> content;
    bool due;
  } cases[] = {
      {"no file", std::nullopt, true},
      {"a minute ahead", NextCheckText(now + minutes(1)), false},
      {"a day ahead in another zone", "2099-01-01T00:00:00-11:00", false},
      {"now", NextCheckText(now), true},
      {"an hour ago", NextCheckText(now - hours(1)), true},
      {"the zero time", "0001-01-01T00:00:00Z", true},
      {"no timestamp", "soon", false},
      {"a line end after an old time", NextCheckText(now - hours(1)) + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    ResetLog();
    if (c.content) {
      fs::create_directories(updates());
      WriteFileOrDie(cktime(), *c.content);
    }
    size_t events_before = events_->names().size();
    Error err = BackgroundRun(u_, steps_);
    std::vector<std::string> events = events_->since(events_before);
    // The secure-browser task of an earlier case runs on a thread of its own
    // and may record after this case began; look for the update step itself.
    bool updated = std::find(events.begin(), events.end(), "update") != events.end();
    EXPECT_EQ(c.due, updated);
    if (c.due) {
      EXPECT_EQ("NO_UPDATES", err.message());
      std::optional<CheckTime> next = ParseRfc3339(ReadFileOrEmpty(cktime()));
      ASSERT_TRUE(next.has_value());
      // One second of slack because the written time holds whole seconds.
      EXPECT_LE(CheckTime::From(now + hours(24) - seconds(1)), *next);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      // A check that is not due returns before writing, so the file keeps its bytes.
      EXPECT_EQ(*c.content, ReadFileOrEmpty(cktime())) << "the file is left as it was";
      EXPECT_EQ(std::vector<LogLine>{kStarted}, Log());
    }
  }
}

TEST_F(UpdateCycleTest, SuccessfulUpdateReportsTheCentreAndCleansUp) {
  SucceedUpdate();
  struct {
    const char* folder;  // nullptr: no centre folder
    std::string logged_id;
    std::string sent_id;
  } cases[] = {
      {"cc_1234", "1234", "1234"},
      {nullptr, "", "Default"},
      {"cc_", "", "Default"},
      {"cc_ab<&>", "ab<&>", "ab\\u003c\\u0026\\u003e"},
  };
  ScopedTimeZone zone("ZLT-3");
  size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder ? c.folder : "no folder");
    // Removes the previous case's centre folder.
    fs::remove_all(dir_.path() + "/metabase");
    ResetLog();
    std::string folder_path;
    if (c.folder) {
      folder_path = dir_.path() + "/metabase/ro/" + c.folder;
      fs::create_directories(folder_path);
    }
    size_t events_before = events_->names().size();
    auto before = system_clock::now();
    Error err = BackgroundRun(u_, steps_);
    auto after = system_clock::now();
    EXPECT_TRUE(err.ok()) << err.message();

    std::vector<std::string> events = events_->since(events_before);
    EXPECT_EQ((std::vector<std::string>{"update", "status upload", "deleteOldArtifacts"}), events);
    std::vector<LogLine> want = {kStarted,
                                 kDue,
                                 {"DEBUG", "Update Successful "},
                                 {"DEBUG", "CenterDirectory Path:  " + folder_path +
                                               " ----------- " + (c.folder ? c.folder : "")}};
    if (!c.folder) want.push_back({"ERROR", "Failed To get Center Details"});
    want.push_back({"DEBUG", "LearningCenterId >>  " + c.logged_id});
    EXPECT_EQ(want, Log());

    // Exactly one new upload per run.
    ASSERT_EQ(++uploads, status_.uploads().size());
    FakeStatusService::Upload upload = status_.uploads().back();
    EXPECT_EQ("POST", upload.method);
    EXPECT_EQ(kStatusPath, upload.path);
    EXPECT_EQ("application/json", upload.content_type);
    const std::string head = R"({"learningCenterId":")" + c.sent_id +
                             R"(","updateVersion":"24.02.01","latestUploadedDateTimeClient":")";
    // The body's fields come in this order, with the version set by the successful update step.
    ASSERT_EQ(head, upload.body.substr(0, head.size()));
    ASSERT_EQ("\"}", upload.body.substr(upload.body.size() - 2));
    std::string time = upload.body.substr(head.size(), upload.body.size() - head.size() - 2);
    // The local time with its zone, to the nanosecond at most.
    EXPECT_TRUE(MatchesLayout(time.substr(0, 19), "####-##-##T##:##:##")) << time;
    // The zone offset of LocalNow, from the time zone set above.
    EXPECT_TRUE(time.ends_with("+03:00")) << time;
    std::optional<CheckTime> sent = ParseRfc3339(time);
    ASSERT_TRUE(sent.has_value()) << time;
    EXPECT_LE(CheckTime::From(before), *sent);
    EXPECT_LE(*sent, CheckTime::From(after));
  }
}

TEST_F(UpdateCycleTest, FailedSendingIsLoggedAndTheCleanUpStillRuns) {
  SucceedUpdate();
  fs::create_directories(dir_.path() + "/metabase/ro/cc_7");
  struct {
    std::string url;
    std::string logged_start;  // the error line's one value begins so
  } cases[] = {
      {"", R"(Post "": unsupported protocol scheme "")"},
      {"status.example/o/updatestatus/upload",
       R"(Post "status.example/o/updatestatus/upload": unsupported protocol scheme "")"},
      {"FTP://127.0.0.1/upload",
       R"(Post "FTP://127.0.0.1/upload": unsupported protocol scheme "ftp")"},
      {"http://127.0.0.1:1/upload", R"(Post "http://127.0.0.1:1/upload": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ResetLog();
    UpdateStatusURL = c.url;
    size_t events_before = events_->names().size();
    EXPECT_TRUE(BackgroundRun(u_, steps_).ok());
    std::vector<std::string> events = events_->since(events_before);
    EXPECT_EQ((std::vector<std::string>{"update", "deleteOldArtifacts"}), events);
    std::vector<LogLine> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("ERROR", log.back().level);
    EXPECT_EQ(0u, log.back().values.rfind(c.logged_start, 0)) << log.back().values;
    // The send error follows the id line directly, so nothing else was logged in between.
    EXPECT_EQ((LogLine{"DEBUG", "LearningCenterId >>  7"}), log[log.size() - 2]);
  }
  // None of these addresses reached the fake service.
  EXPECT_TRUE(status_.uploads().empty());
}

TEST_F(UpdateCycleTest, RequestThatCannotBeBuiltSkipsTheCleanUp) {
  SucceedUpdate();
  // An unclosed bracket, a port that is no number, a leading ":" and a control character all fail
  // while the request is built, so uploadUpdateStatus returns false and the cycle skips
  // deleteOldArtifacts.
  for (std::string url : {"http://[::1/upload", "http://status:port/upload", ":status/upload",
                          "http://status.example/up\nload"}) {
    SCOPED_TRACE(url);
    ResetLog();
    UpdateStatusURL = url;
    size_t events_before = events_->names().size();
    EXPECT_TRUE(BackgroundRun(u_, steps_).ok());
    std::vector<std::string> events = events_->since(events_before);
    EXPECT_EQ(std::vector<std::string>{"update"}, events);
    std::vector<LogLine> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("ERROR", log.back().level);
    const std::string start = "Failed Upload Center Update Status:  parse \"" + url + "\": ";
    EXPECT_EQ(0u, log.back().values.rfind(start, 0)) << log.back().values;
  }
}

TEST_F(UpdateCycleTest, InterruptedWorkIsFinishedFirstAndAnUnneededCleanUpRecordTakenBack) {
  SucceedUpdate();
  std::shared_ptr<Events> events = events_;
  // finishInterruptedWork must be the first event of each run.
  steps_.finishInterruptedWork = [events] { events->Add("finishInterruptedWork"); };
  steps_.forgetCleanUp = [events] { events->Add("forgetCleanUp"); };
  const std::string status_url = UpdateStatusURL;
  struct {
    std::string url;
    std::vector<std::string> events;
  } cases[] = {
      {status_url, {"finishInterruptedWork", "update", "status upload", "deleteOldArtifacts"}},
      {"http://[::1/upload", {"finishInterruptedWork", "update", "forgetCleanUp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    UpdateStatusURL = c.url;
    size_t events_before = events_->names().size();
    EXPECT_TRUE(BackgroundRun(u_, steps_).ok());
    EXPECT_EQ(c.events, events_->since(events_before));
  }
}

TEST_F(UpdateCycleTest, AnyAnswerOfTheStatusServiceIsFollowedByTheCleanUp) {
  SucceedUpdate();
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    ResetLog();
    status_.status = status;
    size_t events_before = events_->names().size();
    EXPECT_TRUE(BackgroundRun(u_, steps_).ok());
    std::vector<std::string> events = events_->since(events_before);
    EXPECT_EQ((std::vector<std::string>{"update", "status upload", "deleteOldArtifacts"}), events);
    // Error and not-found answers log nothing; the only allowed error line is the missing centre
    // folder, since this test makes none.
    for (const LogLine& line : Log()) {
      EXPECT_TRUE(line.level == "DEBUG" || line.values == "Failed To get Center Details")
          << line.values;
    }
  }
}

TEST_F(UpdateCycleTest, StatusServiceThatNeverAnswersIsGivenUpAtTheLimit) {
  SucceedUpdate();
  SilentPort silent;
  UpdateStatusURL = silent.url();
  // A limit well below the 30-second default.
  steps_.status_time_limit = milliseconds(700);
  auto start = steady_clock::now();
  EXPECT_TRUE(BackgroundRun(u_, steps_).ok());
  auto took = steady_clock::now() - start;
  // At least the limit: the request waited for an answer.
  EXPECT_GE(took, milliseconds(700));
  // Room for a busy machine, below the 30 s default a lost limit would give.
  EXPECT_LT(took, seconds(20));
  // A new fixture per test, so every event is from this one run; no "status upload" because the
  // port never answers.
  EXPECT_EQ((std::vector<std::string>{"update", "deleteOldArtifacts"}), events_->names());
  std::vector<LogLine> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("ERROR", log.back().level);
  EXPECT_EQ(0u, log.back().values.rfind("Post \"" + silent.url() + "\": ", 0)) << log.back().values;
  EXPECT_NE(std::string::npos, log.back().values.find("timed out")) << log.back().values;
}

TEST_F(UpdateCycleTest, CollaboratorsMissingFromTheBuildAreSkipped) {
  // Collaborators left empty: the failed run skips the launcher and artifact checks and the
  // refresh, the successful one skips the clean-up but still uploads.
  CycleSteps bare;
  bare.executable_folder = dir_.path();
  bare.replacer = &replacer_;
  bare.update = steps_.update;
  bare.centerDirectory = steps_.centerDirectory;
  EXPECT_EQ("NO_UPDATES", BackgroundRun(u_, bare).message());
  SucceedUpdate();
  bare.update = steps_.update;
  EXPECT_TRUE(BackgroundRun(u_, bare).ok());
  EXPECT_EQ((std::vector<std::string>{"update", "update", "status upload"}), events_->names());
}

// Examples: "../updates/" below /opt/zel gives /opt/updates; the trailing separator is dropped;
// nothing at all gives ".".
TEST(GetExecRelativeDir, JoinsAndCleans) {
  struct {
    const char* folder;
    const char* path;
    const char* want;
  } cases[] = {
      {"/opt/zel", "updates/", "/opt/zel/updates"},
      {"/opt/zel", "updates/cktime", "/opt/zel/updates/cktime"},
      {"/opt/zel/", "./updates//cktime", "/opt/zel/updates/cktime"},
      {"/opt/zel", "../updates/", "/opt/updates"},
      {"/", "updates/", "/updates"},
      {"", "updates/", "updates"},
      {"", "updates/cktime", "updates/cktime"},
      {"", "", "."},
      {"/opt/zel", "", "/opt/zel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, getExecRelativeDir(c.folder, c.path)) << c.folder << " + " << c.path;
  }
}

// Only an exact lower-case "cc_" at the start is removed, once: "cc_cc_1" gives "cc_1", while
// "CC_12" and "xcc_1" stay as they are.
TEST(CenterIdFromFolderName, RemovesALeadingPrefixOnly) {
  struct {
    const char* name;
    const char* id;
  } cases[] = {
      {"cc_1234", "1234"}, {"cc_", ""},         {"", ""},           {"cc", "cc"},
      {"CC_12", "CC_12"},  {"cc_cc_1", "cc_1"}, {"xcc_1", "xcc_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id, CenterIdFromFolderName(c.name)) << c.name;
}

}  // namespace
}  // namespace updater::selfupdate
