// The file server's codec and answers over any bytes: the input is split
// into deliveries as its first byte says, fed to the head finder, parsed,
// answered over a small box, and what follows the head is read as a chunked
// body. Whatever the bytes, an answer's head holds only whole CRLF lines of
// visible bytes, a Location is a path on this server, the body is as long
// as Content-Length says, and the readers agree however the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_answers.h"
#include "platform/http_codec.h"

namespace {

using namespace platform;
using namespace platform::http;

const ResourceBox& Box() {
  static const BoxTime when{std::chrono::seconds(1704805523)};
  static const ResourceBox box(
      "fuzz", when,
      {{"", when, {{"a.txt", false}, {"d", true}, {"s", true}}},
       {"d", when, {{"b c.json", false}}},
       {"s", when, {{"index.html", false}}}},
      {{"a.txt", "0123456789", when}, {"d/b c.json", "{}", when}, {"s/index.html", "<p>", when}});
  return box;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckAnswer(const Request& req, const Answer& answer) {
  const std::string& head = answer.head();
  size_t head_end = head.find("\r\n\r\n");
  Check(head_end != std::string::npos);
  for (size_t i = 0; i < head_end + 4; ++i) {
    auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      Check(head[i + 1] == '\n');
    } else if (c == '\n') {
      Check(head[i - 1] == '\r');
    } else {
      Check(c >= 0x20 && c != 0x7f);
    }
  }
  std::string_view lines(head.data(), head_end + 2);
  size_t at = lines.find("\r\nLocation: ");
  if (at != std::string_view::npos) {
    std::string_view location = lines.substr(at + 12);
    location = location.substr(0, location.find("\r\n"));
    Check(!location.empty() && location[0] == '/');
    Check(location.size() == 1 || (location[1] != '/' && location[1] != '\\'));
  }
  at = lines.find("\r\nContent-Length: ");
  if (at != std::string_view::npos && req.method != "HEAD") {
    uint64_t length = std::stoull(std::string(lines.substr(at + 18, 20)));
    Check(answer.Bytes().size() == head_end + 4 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 16 + 1;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);

  HeadFinder finder;
  std::string in;
  HeadFinder::Result found = HeadFinder::Result::kMore;
  for (size_t at = 0; at < all.size() && found == HeadFinder::Result::kMore; at += step) {
    in.append(all.substr(at, step));
    found = finder.Feed(in);
  }
  HeadFinder whole;
  Check(whole.Feed(in) == found);
  if (found != HeadFinder::Result::kHead) return 0;
  Check(whole.end() == finder.end() && whole.begin() == finder.begin());
  std::string head = in.substr(finder.begin(), finder.end() - finder.begin());

  Request req;
  if (ParseHead(head, req)) {
    Answer answer;
    BuildAnswer(Box(), req, "Tue, 09 Jan 2024 13:05:23 GMT", answer);
    CheckAnswer(req, answer);
  }
  Answer refusal;
  BuildRefusal(400, "D", refusal);
  CheckAnswer(Request(), refusal);

  // What follows the head, as a chunked body: in one piece and in steps.
  std::string_view body = all.substr(finder.end());
  ChunkedDecoder once(4096);
  size_t once_used = 0;
  ChunkedDecoder::Result once_result = once.Feed(body, once_used);
  Check(once_used <= body.size());
  ChunkedDecoder stepped(4096);
  std::string pending;
  size_t stepped_used = 0;
  ChunkedDecoder::Result stepped_result = ChunkedDecoder::Result::kMore;
  for (size_t at = 0; at < body.size() && stepped_result == ChunkedDecoder::Result::kMore;
       at += step) {
    pending.append(body.substr(at, step));
    size_t used = 0;
    stepped_result = stepped.Feed(pending, used);
    Check(used <= pending.size());
    pending.erase(0, used);
    stepped_used += used;
  }
  if (once_result == ChunkedDecoder::Result::kDone) {
    Check(stepped_result == ChunkedDecoder::Result::kDone && stepped_used == once_used);
  }
  return 0;
}
