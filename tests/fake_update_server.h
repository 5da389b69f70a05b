// FakeUpdateServer: an update server for tests, in-process on loopback.
//
// It listens on 127.0.0.1 at a free port chosen when it starts and serves a
// folder whose layout follows the update server's addresses:
//
//   /api/<command>/windows-amd64.json                 update info manifest
//   /bin/<command>/<version>/windows-amd64.json       release's artifact manifest
//   /bin/<command>/<version>/windows-amd64.gz         release's compressed executable
//   /sbUpdate/sbUpdate.json, /sbUpdate/sbUpdate.zip   secure-browser manifest and archive
//   /sbUpdate/sbUpdateZELLive.json, ...ZELLive.zip    the ZEL Live channel
//
// so a build whose update base is Base() finds everything at its usual place.
// It also answers as an HTTP proxy for any host ("HTTP_PROXY=" + Base()), so
// the program as built, whatever its update base, can be pointed at it.
// Every request is recorded with its query and headers. A path can be told
// to answer otherwise (SetAnswers): with a status, with another body, with a
// "Last-Modified" header, with a body cut short (the Content-Length promises
// more than is sent, then the connection closes), trickled slowly, with a
// stall part-way through the body, or not at all.
//
// The server's threads answer requests; every public method may be called
// from the test's thread while it runs. The destructor stops the server and
// ends any stalled answer at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace httplib {
class Server;
}

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw, without "?"; "" when there is none
  std::multimap<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> headers;

  bool HasHeader(const std::string& name) const;
  // The first value of the header (name compared without case), or "".
  std::string Header(const std::string& name) const;
};

// How one request is answered.
struct Answer {
  enum class Kind {
    kNormal,        // the whole body
    kCutShort,      // Content-Length of the whole body, `sent_bytes` sent, then closed
    kStallMidBody,  // `sent_bytes` sent, then nothing for `stall`, then closed
    kNoAnswer,      // no status line at all for `stall`, then closed
    kEndless,       // chunked, the body again and again, as fast as it is taken
  };
  int status = 200;
  std::optional<std::string> body;  // instead of the served file's content
  std::string content_type = "application/octet-stream";
  std::string last_modified;                                 // "Last-Modified" value; "" sends none
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  Kind kind = Kind::kNormal;
  size_t sent_bytes = 0;
  std::chrono::milliseconds stall{std::chrono::minutes(10)};
  size_t bytes_per_second = 0;  // 0: as fast as the connection goes; below 10, a byte at a time

  static Answer Status(int status) {
    Answer answer;
    answer.status = status;
    return answer;
  }
  static Answer Body(std::string body, int status = 200) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
  }
  // A 200 answer whose body is the server's short not-found answer.
  static Answer NotFoundBody();
};

class FakeUpdateServer {
 public:
  // The server's short answer for a file that it lacks, as this fake sends
  // it. The real answer's bytes are not known here, only that it is at most
  // 36 bytes long and has a fixed checksum; tests that need the download
  // helper to recognise it give it this body's checksum.
  static constexpr char kNotFoundBody[] = "<Error><Code>NoSuchKey</Code></Error";

  // Serves `root` (a fresh temporary folder when empty).
  explicit FakeUpdateServer(std::string root = "");
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>": the update base of a build that uses this server.
  std::string Base() const;
  std::string Url(const std::string& path) const { return Base() + path; }
  const std::string& root() const { return root_; }

  // Places a file at the address `path` ("/bin/x/1.0/windows-amd64.gz").
  void PutFile(const std::string& path, const std::string& content);
  void PutInfoManifest(const std::string& command, const std::string& json);
  void PutRelease(const std::string& command, const std::string& version,
                  const std::string& manifest_json, const std::string& compressed_executable);
  // `channel` is "sbUpdate" or "sbUpdateZELLive".
  void PutSecureBrowser(const std::string& channel, const std::string& manifest_json,
                        const std::string& archive);

  // Requests for `path` take the answers in turn; the last one stays.
  void SetAnswers(const std::string& path, std::vector<Answer> answers);
  void SetAnswer(const std::string& path, Answer answer) { SetAnswers(path, {std::move(answer)}); }
  void ClearAnswers(const std::string& path);

  // Called on the server's thread with each request before it is answered.
  void OnRequest(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;

 private:
  struct Shared;
  std::string root_;
  std::unique_ptr<ScopedTempDir> owned_root_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A release as the publishing side makes it, with tools of its own (python3's
// gzip and hashlib): the gzip file of the executable at `executable` and the
// standard Base64 form of the executable's SHA-256 digest.
struct Release {
  std::string gz;
  std::string sha256_base64;
};
Release MakeRelease(const std::string& executable);

}  // namespace testing_support
