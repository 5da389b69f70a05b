/*
 * Turns one parsed request into the bytes of an HTTP answer, served from a read-only ResourceBox.
 * AnswerBuilder decides what kind of answer to give: file, byte ranges, folder listing, redirect,
 * conditional 304 or 412, or an error text. It writes the status line and headers into the
 * Answer's head_ string and then lists Pieces that point into head_, into extra_ (the multipart
 * delimiters) or straight into the box's bytes. Within one answer the calls must run in this
 * order: Start, then Header calls, then Finish, then Body or InlineBody. The transport then writes
 * the pending pieces and reports its progress through Advance.
 */
#include "platform/http_answers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <random>
#include <utility>

#include "platform/http_date.h"
#include "platform/http_request.h"
#include "platform/url_escape.h"

namespace platform::http {
namespace {

// More parts than this (after overlapping and adjacent ranges are merged)
// and the range request is ignored: the whole file is smaller than such an
// answer would be.
constexpr size_t kRangePartLimit = 64;

// Matches the text after the last dot, lowercased, against a fixed table. For example, "Logo.PNG"
// gives ".png", which is "image/png". "a.tar.gz" gives ".gz", which is not in the table.
// "v1.2/readme" gives ".2/readme". The last two fall back to "application/octet-stream".
std::string ContentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".zip", "application/zip"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string extension = name.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes) {
      if (extension == ext) return type;
    }
  }
  return "application/octet-stream";
}

// Replaces the five characters that could end an attribute or start markup, so a listed name can
// sit inside both the href attribute and the link text.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The instant of a file's time as the dates of HTTP carry it, in whole
// seconds.
std::chrono::sys_seconds Seconds(BoxTime when) {
  // The conversion cuts off the fraction of a second. A file modified at :23.7 therefore matches a
  // condition date of :23, because HTTP dates carry no fractions.
  return std::chrono::time_point_cast<std::chrono::seconds>(when);
}

// The instant that a condition's date names; nullopt when it is no HTTP date.
std::optional<std::chrono::sys_seconds> ConditionDate(std::string_view text) {
  // A text that matches none of the three date forms, or names a day that does not exist, gives
  // nullopt. The callers then skip the condition instead of failing the request.
  HttpDateResult date = ReadHttpDate(text, HttpDateForms::kAllThree);
  if (!date.err.ok()) return std::nullopt;
  return date.when;
}

// Any status that is not listed, 503 included, gets "Service Unavailable".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

}  // namespace

// Builds the answer to one request.
class AnswerBuilder {
 public:
  // The constructor clears `out` first, because one Answer is refilled for each request on a
  // connection. The builder keeps references to the box, the request and the date, so it must not
  // outlive them.
  AnswerBuilder(const ResourceBox& box, const Request& req, std::string_view date, Answer& out)
      : box_(box), req_(req), date_(date), out_(out) {
    head_only_ = req.method == "HEAD";
    out_.Clear();
  }

  void Build() {
    std::string_view query;
    // Besides returning the path, TargetPath stores the target's query in `query`, which the
    // redirects carry over.
    std::optional<std::string> raw = TargetPath(req_.target, query);
    // "OPTIONS *" is answered before the path is looked at, whatever TargetPath made of "*". The
    // answer is an empty 200.
    if (req_.method == "OPTIONS" && req_.target == "*") {
      Start(200);
      Finish(0);
      return;
    }
    if (!raw) {
      Text(400, "400 Bad Request", true);
      return;
    }
    // Redirect targets and box lookups both use the cleaned path, so "/docs/x/../index.html" is
    // handled the same as "/docs/index.html".
    std::string path = CleanPath(*raw);
    constexpr std::string_view kIndex = "/index.html";
    // For "/docs/index.html" the kept prefix includes the final slash, so the redirect goes to
    // "/docs/". "/index.html" redirects to "/".
    if (path.size() >= kIndex.size() &&
        path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      Redirect(path.substr(0, path.size() - kIndex.size() + 1), query);
      return;
    }
    // The bare "/" does not count as folder form. It gives the name "", which is the root folder,
    // and so it never triggers the add-a-slash redirect.
    bool folder_form = path.size() > 1 && path.back() == '/';
    // "/docs/" becomes "docs" and "/a.txt" becomes "a.txt": the leading slash is dropped, along
    // with the trailing one when the path is in folder form.
    std::string name = path.substr(1, folder_form ? path.size() - 2 : std::string::npos);
    // Files are looked up before folders. A file asked for with a trailing slash is redirected to
    // its path without the slash.
    if (const BoxFile* file = box_.FindFile(name)) {
      if (folder_form) {
        Redirect("/" + name, query);
        return;
      }
      File(*file);
      return;
    }
    if (const BoxFolder* folder = box_.FindFolder(name)) {
      if (!folder_form && !name.empty()) {
        Redirect("/" + name + "/", query);
        return;
      }
      // A folder's index.html is served in place of a listing. For the root the lookup name has no
      // leading folder.
      std::string index_path = name.empty() ? "index.html" : name + "/index.html";
      if (const BoxFile* index = box_.FindFile(index_path)) {
        File(*index);
        return;
      }
      Listing(*folder);
      return;
    }
    // No file and no folder matched, so the answer is 404. The connection stays open.
    Text(404, "404 page not found\n", false);
  }

  // A plain-text answer of the server's own.
  void Text(int status, std::string_view body, bool close) {
    // A close requested here is ORed with any earlier one, so a plain-text answer can set the
    // close flag but never clears it.
    out_.close_ = out_.close_ || close;
    Start(status);
    Header("Content-Type", "text/plain; charset=utf-8");
    Header("X-Content-Type-Options", "nosniff");
    Finish(body.size());
    InlineBody(body);
  }

 private:
  // Start resets the pieces and the extra text, so an answer that is restarted, for example a 416
  // after range parsing, leaves nothing stale behind.
  void Start(int status) {
    out_.head_ = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out_.pieces_.clear();
    out_.extra_.clear();
  }
  void Header(std::string_view name, std::string_view value) {
    out_.head_.append(name).append(": ").append(value).append("\r\n");
  }
  // Ends the head; `length` is the body's length, or -1 for none.
  void Finish(int64_t length) {
    if (length >= 0) Header("Content-Length", std::to_string(length));
    Header("Date", date_);
    // Closes when the answer or the request asks for it. An HTTP/1.0 client that is kept open is
    // told "keep-alive", because that version closes by default.
    if (out_.close_ || req_.close) {
      Header("Connection", "close");
    } else if (req_.http10) {
      Header("Connection", "keep-alive");
    }
    out_.head_ += "\r\n";
    // The pieces point into head_, so no Header may be appended after Finish: a reallocation would
    // leave this pointer dangling.
    out_.pieces_ = {{out_.head_.data(), out_.head_.size()}};
    if (req_.close) out_.close_ = true;
  }
  void Body(std::string_view bytes) {
    // For HEAD, no body pieces are added, but the head still carries the Content-Length of the
    // body a GET would receive.
    if (head_only_ || bytes.empty()) return;
    out_.pieces_.push_back({bytes.data(), bytes.size()});
  }
  // A body of the server's own, written with the head.
  void InlineBody(std::string_view bytes) {
    // Appending to head_ can move its buffer, so the single piece is rebuilt afterwards. The
    // server's own body is written together with the head, as one piece.
    if (!head_only_) out_.head_ += bytes;
    out_.pieces_ = {{out_.head_.data(), out_.head_.size()}};
  }

  void Redirect(const std::string& location, std::string_view query) {
    Start(301);
    Header("Location", LocationValue(location, query));
    Finish(0);
  }

  // Answers 304 or 412 when the request's conditions on the time say so.
  bool AnsweredByConditions(BoxTime modified) {
    // A zero time means the time is unknown, so neither condition is applied.
    if (modified == BoxTime()) return false;
    std::chrono::sys_seconds when = Seconds(modified);
    // If-Unmodified-Since is checked first. A file changed after the given date gets 412 before
    // If-Modified-Since is looked at.
    if (!req_.if_unmodified_since.empty()) {
      auto limit = ConditionDate(req_.if_unmodified_since);
      if (limit && when > *limit) {
        Start(412);
        Finish(0);
        return true;
      }
    }
    // This applies only to GET and HEAD. A file modified at or before the given date gets 304. For
    // example, a file at :23 with a date of :23 gets 304, and with a date of :22 it gets the full
    // answer.
    if ((req_.method == "GET" || head_only_) && !req_.if_modified_since.empty()) {
      auto since = ConditionDate(req_.if_modified_since);
      if (since && when <= *since) {
        Start(304);
        Header("Last-Modified", WriteHttpDate(Seconds(modified)));
        // A 304 carries no body, so Finish writes no Content-Length.
        Finish(-1);
        return true;
      }
    }
    return false;
  }

  // Ranges apply to GET and HEAD, and only while If-Range names the file's
  // time.
  bool RangesApply(const BoxFile& file) const {
    if (req_.range.empty() || (req_.method != "GET" && !head_only_)) return false;
    // Without If-Range, the Range header always applies. With it, the date must equal the file's
    // time to the second. Any other value, an unreadable date, or an unknown file time makes the
    // request fall back to the whole file.
    if (req_.if_range.empty()) return true;
    auto when = ConditionDate(req_.if_range);
    return when && file.modified != BoxTime() && *when == Seconds(file.modified);
  }

  void File(const BoxFile& file) {
    if (AnsweredByConditions(file.modified)) return;
    std::string type = ContentTypeFor(file.path);
    std::string_view bytes = file.bytes;
    const uint64_t size = bytes.size();
    std::vector<ByteRange> ranges;
    if (RangesApply(file)) {
      RangeResult result = ParseRanges(req_.range, size, ranges);
      if (result != RangeResult::kRanges) {
        Start(416);
        if (result == RangeResult::kNoOverlap) {
          Header("Content-Range", "bytes */" + std::to_string(size));
        }
        Finish(0);
        return;
      }
      // Once the list is cleared, the code below falls through to the full 200 answer.
      if (ranges.size() > kRangePartLimit) ranges.clear();
    }
    // For a 3-byte file and the range 1-2, the answer says "bytes 1-2/3", has Content-Length 2 and
    // sends bytes 1 and 2 straight from the box.
    if (ranges.size() == 1) {
      const ByteRange& r = ranges[0];
      Start(206);
      Header("Accept-Ranges", "bytes");
      Header("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                  "/" + std::to_string(size));
      Header("Content-Type", type);
      LastModified(file.modified);
      Finish(static_cast<int64_t>(r.last - r.first + 1));
      Body(bytes.substr(r.first, r.last - r.first + 1));
      return;
    }
    if (ranges.size() > 1) {
      MultiPart(file, type, ranges);
      return;
    }
    Start(200);
    Header("Accept-Ranges", "bytes");
    Header("Content-Type", type);
    LastModified(file.modified);
    Finish(static_cast<int64_t>(size));
    Body(bytes);
  }

  void LastModified(BoxTime modified) {
    if (modified != BoxTime()) Header("Last-Modified", WriteHttpDate(Seconds(modified)));
  }

  void MultiPart(const BoxFile& file, const std::string& type,
                 const std::vector<ByteRange>& ranges) {
    // The generator is thread_local, so threads building answers at the same time do not share its
    // state. The boundary is 60 random hexadecimal digits.
    static thread_local std::mt19937_64 random(std::random_device{}());
    static const char kHex[] = "0123456789abcdef";
    std::string boundary;
    for (int i = 0; i < 60; ++i) boundary += kHex[random() & 15];
    const std::string total = std::to_string(file.bytes.size());
    // Offsets into `extra` of each delimiter, then the closing one.
    std::vector<std::pair<size_t, size_t>> delimiters;
    std::string extra;
    uint64_t length = 0;
    // All delimiters are built into one string, and their offsets are recorded so the body pieces
    // can point into it later. The first delimiter has no leading CRLF, because it opens the body.
    for (size_t i = 0; i < ranges.size(); ++i) {
      size_t at = extra.size();
      extra += i == 0 ? "--" : "\r\n--";
      extra += boundary + "\r\nContent-Range: bytes " + std::to_string(ranges[i].first) + "-" +
               std::to_string(ranges[i].last) + "/" + total + "\r\nContent-Type: " + type +
               "\r\n\r\n";
      delimiters.emplace_back(at, extra.size() - at);
      length += ranges[i].last - ranges[i].first + 1;
    }
    size_t closing = extra.size();
    extra += "\r\n--" + boundary + "--\r\n";
    // The body length is the sum of the ranges' lengths plus all of `extra`, closing delimiter
    // included. This matches exactly the pieces added below.
    length += extra.size();
    Start(206);
    Header("Accept-Ranges", "bytes");
    Header("Content-Type", "multipart/byteranges; boundary=" + boundary);
    LastModified(file.modified);
    Finish(static_cast<int64_t>(length));
    // The delimiters are moved into the Answer before any views are taken. Views into the local
    // `extra` would dangle once this method returns.
    out_.extra_ = std::move(extra);
    if (head_only_) return;
    std::string_view all = out_.extra_;
    for (size_t i = 0; i < ranges.size(); ++i) {
      Body(all.substr(delimiters[i].first, delimiters[i].second));
      Body(file.bytes.substr(ranges[i].first, ranges[i].last - ranges[i].first + 1));
    }
    Body(all.substr(closing));
  }

  void Listing(const BoxFolder& folder) {
    if (AnsweredByConditions(folder.modified)) return;
    // The entries are copied so the box stays untouched, then sorted by byte order of their names.
    std::vector<BoxFolder::Entry> entries = folder.entries;
    std::sort(entries.begin(), entries.end(),
              [](const BoxFolder::Entry& a, const BoxFolder::Entry& b) { return a.name < b.name; });
    std::string page =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const BoxFolder::Entry& entry : entries) {
      std::string shown = entry.name + (entry.is_folder ? "/" : "");
      std::string href = UrlEscaped(shown, kUrlHref);
      // A name with ":" in its first part would read as a scheme.
      if (href.find(':') != std::string::npos) href = "./" + href;
      page += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(shown) + "</a>\n";
    }
    page += "</pre>\n";
    Start(200);
    Header("Content-Type", "text/html; charset=utf-8");
    LastModified(folder.modified);
    Finish(static_cast<int64_t>(page.size()));
    InlineBody(page);
  }

  const ResourceBox& box_;
  const Request& req_;
  std::string_view date_;
  Answer& out_;
  bool head_only_ = false;
};

// Consumes `n` bytes across the pieces, moving the first unfinished piece's start forward. For
// pieces of 10 and 5 bytes, Advance(12) finishes the first and leaves the second at offset 2 with
// 3 bytes. Bytes beyond what remains are ignored. Empty pieces left at the front are skipped, so
// finished() reports true once nothing is left to write.
void Answer::Advance(size_t n) {
  while (n > 0 && next_ < pieces_.size()) {
    Piece& piece = pieces_[next_];
    size_t used = std::min(n, piece.size);
    piece.data += used;
    piece.size -= used;
    n -= used;
    if (piece.size == 0) ++next_;
  }
  while (next_ < pieces_.size() && pieces_[next_].size == 0) ++next_;
}

// Resets every field, next_ included, so the Answer can be filled for the next request.
void Answer::Clear() {
  head_.clear();
  extra_.clear();
  pieces_.clear();
  next_ = 0;
  close_ = false;
}

// Only what is still pending is returned, so after a partial Advance this is the rest of the
// answer.
std::string Answer::Bytes() const {
  std::string all;
  for (size_t i = next_; i < pieces_.size(); ++i) all.append(pieces_[i].data, pieces_[i].size);
  return all;
}

std::string LocationValue(const std::string& path, std::string_view query) {
  std::string escaped = UrlEscaped(path, kUrlHref);
  // Only ever a path on this server: one "/" first, as "//name" would name
  // another host.
  std::string location = "/";
  // All leading slashes are dropped and one is put back. "//evil" becomes "/evil", and a path made
  // only of slashes becomes "/".
  size_t start = escaped.find_first_not_of('/');
  if (start != std::string::npos) location.append(escaped, start, std::string::npos);
  if (!query.empty()) {
    location += '?';
    // The query is encoded by the raw-query rule, which keeps existing valid escapes and encodes
    // everything else that is not allowed.
    AppendUrlEscaped(location, query, kUrlRawQuery);
  }
  return location;
}

void BuildAnswer(const ResourceBox& box, const Request& req, std::string_view date, Answer& out) {
  AnswerBuilder(box, req, date, out).Build();
}

void BuildRefusal(int status, std::string_view date, Answer& out) {
  // The empty static box and the default request give the builder no file to serve. Text always
  // closes the connection here, and the body is the status code with its reason phrase.
  static const ResourceBox kNoBox("", BoxTime(), {}, {});
  Request none;
  AnswerBuilder(kNoBox, none, date, out)
      .Text(status, std::to_string(status) + " " + Reason(status), true);
}

}  // namespace platform::http
