// The HTTP/1.1 request codec of the file server (http_server.h): where a
// request's head ends, what the head says, and where a chunked body ends.
//
// Everything here is a pure function of the bytes fed to it: no socket, no
// clock, no allocation beyond the caller's objects. The transport feeds what
// it has read; each reader says "need more", "done" (with how many bytes it
// took) or "bad", and keeps its place between calls, so that bytes arriving
// one at a time are never scanned twice. Any thread; one reader per
// connection.
//
// What a request may be (the server answers 400 otherwise):
//   - a request line "METHOD SP target SP HTTP/1.x": the method a token, the
//     target visible bytes (no control byte, no blank);
//   - header lines "name: value": the name a token directly followed by ":",
//     the value free of control bytes other than tab (so no NUL and no CR);
//     no line folded onto the next;
//   - line ends CRLF or LF; a CR anywhere else is refused;
//   - HTTP/1.1 (and later 1.x) carries exactly one Host, whose value is a
//     host name or address with an optional port; HTTP/1.0 may carry none;
//   - Content-Length (one value; repeated lines must agree) or
//     Transfer-Encoding ending in "chunked", never both.
// A chunked body: each size line hexadecimal digits, then nothing or
// extensions after ";"; each chunk ends with a line end; the trailer's lines
// count toward the body's bound like the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::http {

// One request's head, as views into the text it was read from.
struct Request {
  std::string_view method;
  std::string_view target;
  bool http10 = false;
  bool close = false;  // the connection ends after the answer
  bool expect_continue = false;
  bool chunked = false;
  std::optional<uint64_t> content_length;
  std::string_view range;
  std::string_view if_range;
  std::string_view if_modified_since;
  std::string_view if_unmodified_since;
};

// Parses a head (request line and header lines, with or without the final
// empty line). False when it breaks any rule above.
bool ParseHead(std::string_view head, Request& req);

// Small readers shared with the request's fields (http_request.h).
bool EqualsNoCase(std::string_view a, std::string_view b);
// 0-15 for a hexadecimal digit, -1 otherwise.
int HexValue(char c);
// Decimal digits only, at most 18 of them.
std::optional<uint64_t> ParseDecimal(std::string_view text);
// Without blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// Finds the end of a request head in the input of a connection. Empty lines
// before the request line are passed over, as HTTP allows. Feed it the whole
// input read since the last head (the same bytes again, plus what arrived);
// it resumes where it stopped.
class HeadFinder {
 public:
  enum class Result { kMore, kHead };

  Result Feed(std::string_view in);
  // After kHead: the head is in[begin(), end()), the empty line included.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  // Bytes of the head so far (leading empty lines not counted).
  size_t pending(std::string_view in) const { return in.size() - begin_; }
  void Reset() { *this = HeadFinder(); }

 private:
  size_t begin_ = 0;
  size_t scanned_ = 0;
  size_t end_ = 0;
  bool started_ = false;
};

// Reads a chunked body as far as the bytes go. The data and the trailer
// together may hold at most `limit` bytes.
class ChunkedDecoder {
 public:
  enum class Result { kMore, kDone, kTooLarge, kBad };

  explicit ChunkedDecoder(uint64_t limit) : limit_(limit) {}
  // Takes what it can from the front of `in`; `consumed` tells how many
  // bytes it took (they are not needed again).
  Result Feed(std::string_view in, size_t& consumed);

  // A size line or trailer line longer than this is refused.
  static constexpr size_t kLineLimit = 4 * 1024;

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer };
  Step step_ = Step::kSize;
  uint64_t limit_;
  uint64_t seen_ = 0;  // data and trailer bytes so far
  uint64_t left_ = 0;  // of the current chunk
};

}  // namespace platform::http
