/*
 * Serves files from a root folder over one catch-all GET route on a free loopback port, records
 * every request, and lets tests script per-path Answers that change the status, headers, body and
 * delivery: whole, trickled, cut short, stalled or endless. Everything handler threads touch lives
 * in Shared: the answer queues, the request list and the observer under its mutex, and a stopping
 * flag with a condition variable that wakes stalled handlers. The destructor sets the flag and
 * notifies before stopping the server and joining, so stalls end at once. MakeRelease runs python3
 * to build a gzipped executable and its base64 SHA-256 digest.
 */
#include "tests/fake_update_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>


namespace testing_support {

namespace {

// Header names compare without regard to case; strings of different lengths are never equal.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits on '/' and reports a segment that is exactly "..": "/a/../b" gives "", "a", "..", "b" and
// so true, while "/a..b" gives false.
bool EscapesRoot(const std::string& path) {
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (path.compare(begin, end - begin, "..") == 0) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return EqualsNoCase(header.first, name); });
}

// Returns the first match; "" for a missing header, so HasHeader tells a missing header apart from
// an empty one.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return "";
}

Answer Answer::NotFoundBody() { return Body(FakeUpdateServer::kNotFoundBody); }

struct FakeUpdateServer::Shared {
  std::string root;
  mutable std::mutex mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&)> observer;

  // Waits for `duration` or until the server stops; true when it stops.
  bool WaitOrStop(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate ignores spurious wakeups and returns true at once when stopping is already
    // set.
    return stop_signal.wait_for(lock, duration, [&] { return stopping; });
  }

  // The last queued answer is kept and repeats: a queue of [500, 200] answers 500, then 200 on
  // every later request; nullopt when nothing is scripted.
  std::optional<Answer> NextAnswer(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = answers.find(path);
    if (it == answers.end() || it->second.empty()) return std::nullopt;
    Answer answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
};

// The path of a request's target; a request sent to the server as a proxy
// names the whole address ("http://host/path"), whose host is passed over.
namespace {
std::string TargetPath(const std::string& path) {
  if (!path.starts_with("http://")) return path;
  size_t slash = path.find('/', 7);
  return slash == std::string::npos ? "/" : path.substr(slash);
}
}  // namespace

void FakeUpdateServer::Shared::Handle(const httplib::Request& req, httplib::Response& res) {
  const std::string path = TargetPath(req.path);
  RecordedRequest record;
  record.method = req.method;
  record.path = path;
  size_t question = req.target.find('?');
  // The raw query text after '?', kept apart from the decoded params.
  if (question != std::string::npos) record.query = req.target.substr(question + 1);
  for (const auto& [key, value] : req.params) record.params.emplace(key, value);
  for (const auto& [key, value] : req.headers) record.headers.emplace_back(key, value);

  // The observer is copied under the lock and called outside it, so it may call Requests() or
  // OnRequest() without deadlocking on the non-recursive mutex.
  std::function<void(const RecordedRequest&)> watch;
  {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(record);
    watch = observer;
  }
  if (watch) watch(record);

  // With no scripted answer, a default-constructed Answer is used.
  Answer answer = NextAnswer(path).value_or(Answer());
  auto body = std::make_shared<std::string>();
  // A scripted body wins; otherwise status 200 serves the file under root, and other statuses get
  // a short "NNN answer" text, except statuses below 200, 204 and 304, which get no body.
  if (answer.body) {
    *body = *answer.body;
  } else if (answer.status == 200) {
    std::string file = root + path;
    // Paths with a ".." segment, missing files and folders all get a 404.
    if (EscapesRoot(path) || !std::filesystem::is_regular_file(file)) {
      answer.status = 404;
      *body = "404 page not found\n";
    } else {
      *body = ReadFileOrEmpty(file);
    }
  } else if (answer.status >= 200 && answer.status != 204 && answer.status != 304) {
    *body = std::to_string(answer.status) + " answer\n";
  }

  if (answer.kind == Answer::Kind::kNoAnswer) {
    // If the server stops during the stall, the handler returns without setting any status.
    if (WaitOrStop(answer.stall)) return;
  }
  res.status = answer.status;
  if (!answer.last_modified.empty()) res.set_header("Last-Modified", answer.last_modified);
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);

  // Normal answers with no rate limit send the whole body in one go.
  if (answer.kind == Answer::Kind::kNormal && answer.bytes_per_second == 0) {
    res.set_content(*body, answer.content_type);
    return;
  }
  if (answer.kind == Answer::Kind::kNoAnswer) {
    // The full length is announced, but the provider writes nothing and closes the connection.
    res.set_content_provider(body->size(), answer.content_type,
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  // The body is repeated until the block holds at least 64 KiB, using a NUL byte when the body is
  // empty. The provider always writes the same block, so the stream ends only when a write fails,
  // for example when the client disconnects.
  if (answer.kind == Answer::Kind::kEndless) {
    auto copies = std::make_shared<std::string>();
    while (copies->size() < 64 * 1024) *copies += body->empty() ? std::string(1, '\0') : *body;
    res.set_chunked_content_provider(answer.content_type,
                                     [copies](size_t, httplib::DataSink& sink) {
                                       return sink.write(copies->data(), copies->size());
                                     });
    return;
  }
  // The lambda holds a copy of the answer and shares body, so both outlive this call.
  auto provider = [this, body, answer](size_t offset, size_t, httplib::DataSink& sink) {
    if (answer.kind != Answer::Kind::kNormal) {
      // Every kind other than kNormal that reaches here sends the first sent_bytes bytes, capped
      // at the body size, and then closes; kStallMidBody waits for its stall before closing.
      size_t first = std::min(answer.sent_bytes, body->size());
      if (offset < first) {
        sink.write(body->data() + offset, first - offset);
        return true;
      }
      if (answer.kind == Answer::Kind::kStallMidBody) WaitOrStop(answer.stall);
      return false;  // closes the connection short of the promised length
    }
    // Trickle: a tenth of the rate every 100 ms, or a byte at a time.
    size_t step = std::max<size_t>(1, answer.bytes_per_second / 10);
    // e.g. 1000 bytes per second sends 100 bytes every 100 ms, and 4 bytes per second sends 1 byte
    // every 250 ms. A rate of 0 never reaches this point, because normal answers without a rate
    // returned earlier.
    auto pause = answer.bytes_per_second >= 10
                     ? std::chrono::milliseconds(100)
                     : std::chrono::milliseconds(1000 / answer.bytes_per_second);
    size_t n = std::min(step, body->size() - offset);
    if (!sink.write(body->data() + offset, n)) return false;
    // Returns true after the last piece so that httplib ends at the announced length; it returns
    // false only when the server stops during a pause.
    return !(offset + n < body->size() && WaitOrStop(pause));
  };
  res.set_content_provider(body->size(), answer.content_type, provider);
}

FakeUpdateServer::FakeUpdateServer(std::string root)
    : shared_(std::make_shared<Shared>()), server_(std::make_unique<httplib::Server>()) {
  // With no root given, the server owns a temporary folder that lives as long as it does.
  if (root.empty()) {
    owned_root_ = std::make_unique<ScopedTempDir>();
    root = owned_root_->path();
  }
  // An absolute root keeps file lookups correct after a test calls chdir.
  root_ = std::filesystem::absolute(root).string();
  shared_->root = root_;
  Shared* shared = shared_.get();
  server_->Get(".*", [shared](const httplib::Request& req, httplib::Response& res) {
    shared->Handle(req, res);
  });
  // Picks any free port; a value of 0 or below means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake update server: cannot bind 127.0.0.1");
  // The constructor waits until the server is running, since stop() in the destructor only takes
  // effect then.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateServer::~FakeUpdateServer() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->stop_signal.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeUpdateServer::Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// path must start with "/", because it is appended directly to root_.
void FakeUpdateServer::PutFile(const std::string& path, const std::string& content) {
  WriteFileOrDie(root_ + path, content);
}

void FakeUpdateServer::PutInfoManifest(const std::string& command, const std::string& json) {
  PutFile("/api/" + command + "/windows-amd64.json", json);
}

void FakeUpdateServer::PutRelease(const std::string& command, const std::string& version,
                                  const std::string& manifest_json,
                                  const std::string& compressed_executable) {
  // Files go to /bin/<command>/<version>/windows-amd64.json and windows-amd64.gz.
  std::string folder = "/bin/" + command + "/" + version + "/";
  PutFile(folder + "windows-amd64.json", manifest_json);
  PutFile(folder + "windows-amd64.gz", compressed_executable);
}

void FakeUpdateServer::PutSecureBrowser(const std::string& channel,
                                        const std::string& manifest_json,
                                        const std::string& archive) {
  PutFile("/sbUpdate/" + channel + ".json", manifest_json);
  PutFile("/sbUpdate/" + channel + ".zip", archive);
}

void FakeUpdateServer::SetAnswers(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Replaces any earlier queue for the path.
  shared_->answers[path] = std::deque<Answer>(answers.begin(), answers.end());
}

void FakeUpdateServer::ClearAnswers(const std::string& path) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // The path goes back to serving files from root.
  shared_->answers.erase(path);
}

void FakeUpdateServer::OnRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->observer = std::move(observer);
}

std::vector<RecordedRequest> FakeUpdateServer::Requests() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->requests;
}

// Compares the path only; the query string is not part of it.
std::vector<RecordedRequest> FakeUpdateServer::Requests(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (const auto& request : shared_->requests) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

Release MakeRelease(const std::string& executable) {
  ScopedTempDir dir;
  RunOptions options;
  options.program = "/usr/bin/python3";
  // gzip level 1 with mtime 0 makes the same executable always compress to the same bytes; the
  // printed digest is of the uncompressed data.
  options.args = {"-c",
                  "import base64, gzip, hashlib, sys\n"
                  "data = open(sys.argv[1], 'rb').read()\n"
                  "open(sys.argv[2], 'wb').write(gzip.compress(data, 1, mtime=0))\n"
                  "print(base64.b64encode(hashlib.sha256(data).digest()).decode())\n",
                  executable, dir.path() + "/windows-amd64.gz"};
  // The executable is large; on a busy machine its compression takes a while.
  options.timeout = std::chrono::minutes(10);
  RunResult run = Run(options);
  if (run.exit_status != 0) throw std::runtime_error("making the release failed: " + run.err);
  std::string digest = run.out;
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return {ReadFileOrEmpty(dir.path() + "/windows-amd64.gz"), digest};
}

}  // namespace testing_support
