// The file server's answers (http_server.h): what a request read by the
// codec (http_codec.h) is answered, over a resource box. No socket and no
// clock here: the transport hands in the request and the date text, and
// writes out the pieces of the answer. Any thread; the box is read-only.
//
// The rules of the answers:
//   - a file: status 200, its bytes straight from the box, Content-Length,
//     Last-Modified, a content type from the name's extension, byte ranges
//     (merged where they overlap or touch; more than 64 parts and the whole
//     file is sent), HEAD, If-Modified-Since, If-Unmodified-Since, If-Range;
//   - a folder: with a final "/", its index.html or an HTML listing sorted by
//     name in byte order, folders shown with a final "/"; without the "/", a
//     redirect to the path with it;
//   - a path ending in "/index.html": a redirect to its folder;
//   - anything else: 404, "404 page not found" and a line end.
// Every header value written holds visible bytes only: a Location is this
// server's path, percent-encoded, with the request's query percent-encoded
// where it is not already, so it never starts with "//" or "/\" and never
// carries a line end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_codec.h"
#include "platform/resource_box.h"

namespace platform::http {

// A run of bytes to write: into the answer's own text or into the box.
struct Piece {
  const char* data;
  size_t size;
};

// An answer being written: its head (with any body of the server's own) and
// views of the box's bytes. The pieces point into the answer's own strings,
// so an answer is neither copied nor moved; it lives where it was made and
// is filled again for the next request.
class Answer {
 public:
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // The pieces not yet written, the first one cut where writing stopped.
  const Piece* pending() const { return pieces_.data() + next_; }
  size_t pending_count() const { return pieces_.size() - next_; }
  bool finished() const { return next_ == pieces_.size(); }
  // Marks `n` more bytes as written.
  void Advance(size_t n);
  // The connection ends once this answer is written.
  bool closes() const { return close_; }
  void Clear();

  // The answer's head as written (for tests and the fuzz target).
  const std::string& head() const { return head_; }
  // Every byte of the answer, in order.
  std::string Bytes() const;

 private:
  friend class AnswerBuilder;
  std::string head_;
  std::string extra_;  // the delimiters of a multi-part answer
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  bool close_ = false;
};

// Fills `out` with the answer to `req` from `box`; `date` is the Date
// header's value.
void BuildAnswer(const ResourceBox& box, const Request& req, std::string_view date, Answer& out);

// Fills `out` with a plain-text answer of the server's own that ends the
// connection ("400 Bad Request", "503 Service Unavailable", ...).
void BuildRefusal(int status, std::string_view date, Answer& out);

// The Location of a redirect to this server's `path` with the request's raw
// `query`.
std::string LocationValue(const std::string& path, std::string_view query);

}  // namespace platform::http
