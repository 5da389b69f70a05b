/*
 * Parses and checks HTTP/1.x request heads and decodes chunked bodies, rejecting input that
 * different readers could frame differently. ParseHead checks a whole head and copies the fields
 * it knows into a Request. HeadFinder::Feed and ChunkedDecoder::Feed are fed again and again as
 * bytes arrive, and both keep their progress in members between calls. HeadFinder is always given
 * the whole buffer from its start and records offsets into it. ChunkedDecoder is given only the
 * bytes not yet consumed, and it reports through `consumed` how many the caller should drop before
 * the next call.
 */
#include "platform/http_codec.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace platform::http {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  // Eighteen digits stay below 10^18, which fits in uint64_t, so the loop cannot overflow; signs,
  // blanks and an empty string are rejected, while leading zeros are accepted ("007" gives 7).
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

namespace {

bool IsTokenChar(unsigned char c) {
  // The c != 0 test is needed because strchr also matches the string's terminating NUL.
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return IsTokenChar(c); });
}

// Control bytes other than tab, and DEL.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// True when the comma-separated list holds `token` (letter case ignored).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // "keep-alive, Close" splits into "keep-alive" and " Close", and after trimming and ignoring
    // case the second one matches "close".
    if (EqualsNoCase(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A Host value: a name, an IPv4 address or a bracketed IPv6 literal, then an
// optional ":port"; empty is allowed.
bool IsHostValue(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" the literal is "::1" and the rest is ":8080", which gives port "8080".
    std::string_view literal = value.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](unsigned char c) {
          return std::isxdigit(c) || c == ':' || c == '.' || c == 'v' || c == 'V';
        })) {
      return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    for (size_t i = 0; i < name.size(); ++i) {
      auto c = static_cast<unsigned char>(name[i]);
      if (c == '%') {
        // A percent escape needs two hex digits after the '%', so a '%' among the last two bytes
        // of the name fails.
        if (i + 2 >= name.size() || HexValue(name[i + 1]) < 0 || HexValue(name[i + 2]) < 0) {
          return false;
        }
        i += 2;
      } else if (!std::isalnum(c) && (c == 0 || std::strchr("-._~!$&'()*+,;=", c) == nullptr)) {
        return false;
      }
    }
    port = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
  }
  // An empty port, as in "host:", passes because all_of holds on an empty range.
  return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool ParseHead(std::string_view head, Request& req) {
  // A CR is only ever part of a line end.
  for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1)) {
    // With every CR proven to come before an LF, next_line only needs to split on LF and strip one
    // trailing CR.
    if (at + 1 >= head.size() || head[at + 1] != '\n') return false;
  }
  auto next_line = [&head]() {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view line = next_line();
  size_t first = line.find(' ');
  // For "GET /a HTTP/1.1" first is 3 and second is 6; first == 0 rejects a leading space and
  // second == first + 1 rejects an empty target.
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos || second == first + 1) return false;
  req.method = line.substr(0, first);
  req.target = line.substr(first + 1, second - first - 1);
  if (!IsToken(req.method) || std::any_of(req.target.begin(), req.target.end(),
                                          [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return false;
  }
  std::string_view version = line.substr(second + 1);
  // Anything after a further space lands in version, so its length is no longer 8 and the line is
  // rejected.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") return false;
  if (version[7] == '0') {
    req.http10 = true;
  } else if (version[7] < '1' || version[7] > '9') {
    return false;
  }
  bool keep_alive = false;
  int hosts = 0;
  while (!head.empty()) {
    line = next_line();
    // The blank lines that end the head give empty lines here, and they are passed over.
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A space before the colon is not a token byte, so "Host : x" is rejected.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return IsControl(c); })) {
      return false;
    }
    if (EqualsNoCase(name, "Host")) {
      if (++hosts > 1 || !IsHostValue(value)) return false;
    } else if (EqualsNoCase(name, "Content-Length")) {
      auto length = ParseDecimal(value);
      // Repeated Content-Length headers are accepted only when they all give the same number.
      if (!length || (req.content_length && *req.content_length != *length)) return false;
      req.content_length = length;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      size_t comma = value.rfind(',');
      std::string_view last =
          TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
      // Only the last coding is checked: "gzip, chunked" is accepted, while "chunked, gzip" is
      // rejected.
      if (!EqualsNoCase(last, "chunked")) return false;
      req.chunked = true;
    } else if (EqualsNoCase(name, "Connection")) {
      if (HasToken(value, "close")) req.close = true;
      if (HasToken(value, "keep-alive")) keep_alive = true;
    } else if (EqualsNoCase(name, "Expect")) {
      // A later Expect header overwrites an earlier one.
      req.expect_continue = EqualsNoCase(value, "100-continue");
    } else if (EqualsNoCase(name, "Range")) {
      req.range = value;
    } else if (EqualsNoCase(name, "If-Range")) {
      req.if_range = value;
    } else if (EqualsNoCase(name, "If-Modified-Since")) {
      req.if_modified_since = value;
    } else if (EqualsNoCase(name, "If-Unmodified-Since")) {
      req.if_unmodified_since = value;
    }
  }
  // A body framed two ways is read differently by different readers.
  if (req.chunked && req.content_length) return false;
  // An HTTP/1.1 request needs exactly one Host header; HTTP/1.0 needs none.
  if (!req.http10 && hosts == 0) return false;
  // An HTTP/1.0 connection closes unless the request asks for keep-alive.
  if (req.http10 && !keep_alive) req.close = true;
  return true;
}

HeadFinder::Result HeadFinder::Feed(std::string_view in) {
  if (!started_) {
    while (begin_ < in.size() && (in[begin_] == '\r' || in[begin_] == '\n')) ++begin_;
    if (begin_ == in.size()) return Result::kMore;
    started_ = true;
    scanned_ = begin_;
  }
  size_t at = scanned_;
  while ((at = in.find('\n', at)) != std::string_view::npos) {
    // The head ends at an LF followed by LF or by CRLF, so "\n\n", "\r\n\r\n" and the mixed
    // "\n\r\n" all end it, and end_ is the offset just past them.
    if (at + 1 < in.size() && in[at + 1] == '\n') {
      end_ = at + 2;
      return Result::kHead;
    }
    if (at + 2 < in.size() && in[at + 1] == '\r' && in[at + 2] == '\n') {
      end_ = at + 3;
      return Result::kHead;
    }
    // Too few bytes follow this LF to decide yet, so scanning stops with `at` still on it.
    if (at + 2 >= in.size()) break;
    ++at;
  }
  // Resume at the last line end: the empty line may still follow it.
  scanned_ = at == std::string_view::npos ? in.size() : at;
  return Result::kMore;
}

ChunkedDecoder::Result ChunkedDecoder::Feed(std::string_view in, size_t& consumed) {
  consumed = 0;
  auto rest = [&] { return in.substr(consumed); };
  for (;;) {
    switch (step_) {
      case Step::kSize: {
        std::string_view text = rest();
        size_t line_end = text.find('\n');
        if (line_end == std::string_view::npos) {
          // A size line with no LF within kLineLimit bytes is rejected instead of being buffered
          // without limit.
          return text.size() > kLineLimit ? Result::kBad : Result::kMore;
        }
        if (line_end > kLineLimit) return Result::kBad;
        std::string_view line = text.substr(0, line_end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        uint64_t size = 0;
        size_t digits = 0;
        while (digits < line.size() && HexValue(line[digits]) >= 0) {
          // At most 15 hex digits, leading zeros included, keep size below 2^60; "1a;x=y" gives
          // 26.
          if (digits == 15) return Result::kBad;
          size = size * 16 + static_cast<uint64_t>(HexValue(line[digits]));
          ++digits;
        }
        if (digits == 0) return Result::kBad;
        // After the size: nothing, or extensions that start with ";".
        std::string_view after = TrimBlanks(line.substr(digits));
        if (!after.empty() &&
            (after[0] != ';' || std::any_of(after.begin(), after.end(),
                                            [](unsigned char c) { return IsControl(c); }))) {
          return Result::kBad;
        }
        consumed += line_end + 1;
        if (size == 0) {
          step_ = Step::kTrailer;
          break;
        }
        // A chunk that would take the total past limit_ is refused before any of its bytes are
        // consumed.
        if (seen_ + size > limit_) return Result::kTooLarge;
        left_ = size;
        step_ = Step::kData;
        break;
      }
      case Step::kData: {
        // Takes whatever part of the chunk has arrived; when the input runs out, the data consumed
        // so far is reported with kMore.
        auto n = static_cast<size_t>(std::min<uint64_t>(left_, rest().size()));
        consumed += n;
        left_ -= n;
        seen_ += n;
        if (left_ > 0) return Result::kMore;
        step_ = Step::kDataEnd;
        break;
      }
      case Step::kDataEnd: {
        std::string_view text = rest();
        if (text.empty()) return Result::kMore;
        if (text[0] == '\n') {
          consumed += 1;
        } else if (text.size() < 2) {
          // A lone trailing CR may be the start of CRLF, so the decoder waits for more input; any
          // other byte is rejected.
          return text[0] == '\r' ? Result::kMore : Result::kBad;
        } else if (text.compare(0, 2, "\r\n") == 0) {
          consumed += 2;
        } else {
          return Result::kBad;
        }
        step_ = Step::kSize;
        break;
      }
      case Step::kTrailer: {
        std::string_view text = rest();
        size_t line_end = text.find('\n');
        size_t line_bytes = line_end == std::string_view::npos ? text.size() : line_end + 1;
        // Trailer bytes count against the same limit as the data, so an endless trailer also ends
        // with kTooLarge.
        if (seen_ + line_bytes > limit_) return Result::kTooLarge;
        if (line_end == std::string_view::npos) {
          return text.size() > kLineLimit ? Result::kBad : Result::kMore;
        }
        std::string_view line = text.substr(0, line_end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (std::any_of(line.begin(), line.end(), [](unsigned char c) { return IsControl(c); })) {
          return Result::kBad;
        }
        consumed += line_bytes;
        seen_ += line_bytes;
        // On the empty line, consumed stops just past it, so whatever follows in the input is left
        // for the caller.
        if (line.empty()) return Result::kDone;
        break;
      }
    }
  }
}

}  // namespace platform::http
