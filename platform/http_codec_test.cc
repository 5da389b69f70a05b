/*
 * Tests the HTTP request codec with tables of literal inputs. ParseHead is checked against the
 * message rules and against the fields it fills. HeadFinder is checked against every way the same
 * input can be split into deliveries. ChunkedDecoder is checked fed whole, fed byte by byte, and
 * against its size bound. Each table row carries its own name, which SCOPED_TRACE attaches to any
 * failure, and inputs that hold a NUL are built with Bytes so the NUL stays in the string.
 */
#include "platform/http_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's terminating NUL, so N - 1 keeps exactly the bytes written, embedded
  // NULs included, where a const char* constructor would stop at the first one; "a\0b" gives three
  // bytes.
  return std::string(text, N - 1);
}

// Each row is a complete head with its final empty line, and ok says whether ParseHead must accept
// it; a fresh Request per row keeps one case's fields out of the next.
TEST(ParseHeadTest, RequestsThatBreakTheMessageRulesAreRefused) {
  struct {
    const char* name;
    std::string head;
    bool ok;
  } cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"LF line ends", "GET / HTTP/1.1\nHost: x\n\n", true},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", true},
      {"Host with port", "GET / HTTP/1.1\r\nHost: localhost:8888\r\n\r\n", true},
      {"IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:8888\r\n\r\n", true},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", true},
      {"tab in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\tb\r\n\r\n", true},
      {"bytes beyond ASCII in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: \xc3\xa9\r\n\r\n", true},
      {"both lengths agree",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", false},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", false},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", false},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", false},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", false},
      {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"bare CR ending the request line", "GET / HTTP/1.1\rHost: x\r\n\r\n", false},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", false},
      {"CR before the value's end", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\r\n\r\n", false},
      {"NUL in a value", Bytes("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"), false},
      {"other control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01\r\n\r\n", false},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7f\r\n\r\n", false},
      {"control byte in a name", "GET / HTTP/1.1\r\nHost: x\r\nX\x01A: a\r\n\r\n", false},
      {"NUL in a name", Bytes("GET / HTTP/1.1\r\nHost: x\r\nX\0A: a\r\n\r\n"), false},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", false},
      {"separator in a name", "GET / HTTP/1.1\r\nHost: x\r\nX(A): a\r\n\r\n", false},
      {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", false},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A\r\n\r\n", false},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       false},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       false},
      {"lengths differ",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false},
      {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3a\r\n\r\n", false},
      {"coding other than chunked last",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", false},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"NUL in the target", Bytes("GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n"), false},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    EXPECT_EQ(c.ok, ParseHead(c.head, req));
  }
}

// These are the fields the answers depend on: Range loses its surrounding blanks ("  bytes=0-1 "
// reads as "bytes=0-1"), HTTP/1.0 with Connection: Keep-Alive leaves close false, and a Connection
// list containing close sets it.
TEST(ParseHeadTest, FieldsThatTheAnswersUseAreRead) {
  Request req;
  ASSERT_TRUE(
      ParseHead("HEAD /a?b HTTP/1.0\r\nConnection: Keep-Alive\r\nRange:  bytes=0-1 \r\n"
                "If-Range: x\r\nIf-Modified-Since: y\r\nIf-Unmodified-Since: z\r\n"
                "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n",
                req));
  EXPECT_EQ("HEAD", req.method);
  EXPECT_EQ("/a?b", req.target);
  EXPECT_TRUE(req.http10);
  EXPECT_FALSE(req.close);
  EXPECT_EQ("bytes=0-1", req.range);
  EXPECT_EQ("x", req.if_range);
  EXPECT_EQ("y", req.if_modified_since);
  EXPECT_EQ("z", req.if_unmodified_since);
  EXPECT_TRUE(req.expect_continue);
  EXPECT_EQ(7u, req.content_length.value_or(0));
  Request closing;
  ASSERT_TRUE(ParseHead("GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, close\r\n\r\n", closing));
  EXPECT_TRUE(closing.close);
}

TEST(HeadFinderTest, FindsTheEndWhateverTheBytesArriveIn) {
  // The head starts after the two leading CRLF empty lines, at offset 4, and ends just past its
  // own empty line, where "GET /next" begins; the following request must stay outside it.
  const std::string input = "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next";
  const size_t head_begin = 4;
  const size_t head_end = input.find("GET /next");
  // Every split into two deliveries, and one byte at a time.
  for (size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    HeadFinder finder;
    std::string in = input.substr(0, split);
    // The first delivery is the input up to split. When that is not yet a head, the second feed
    // passes the whole input again, prefix included, as the HeadFinder contract requires; when
    // split already covers the head, the first feed answers kHead and the second is skipped.
    HeadFinder::Result result = finder.Feed(in);
    if (result == HeadFinder::Result::kMore) {
      in = input;
      result = finder.Feed(in);
    }
    ASSERT_EQ(HeadFinder::Result::kHead, result);
    EXPECT_EQ(head_begin, finder.begin());
    EXPECT_EQ(head_end, finder.end());
  }
  HeadFinder finder;
  std::string in;
  // One byte more per call: the head must be reported exactly when its last byte arrives, so
  // in.size() equals the end at the break.
  for (char c : input) {
    in += c;
    if (finder.Feed(in) == HeadFinder::Result::kHead) break;
  }
  EXPECT_EQ(head_end, finder.end());
  EXPECT_EQ(head_end, in.size());
  HeadFinder lf;
  // LF-only line ends: "GET / HTTP/1.0\n" is 15 bytes and the empty line one more, so the head
  // ends at 16 and "rest" is left over.
  ASSERT_EQ(HeadFinder::Result::kHead, lf.Feed("GET / HTTP/1.0\n\nrest"));
  EXPECT_EQ(16u, lf.end());
}

TEST(ChunkedDecoderTest, BodiesEndWhereTheirLastChunkAndTrailerDo) {
  struct {
    const char* name;
    std::string body;
    ChunkedDecoder::Result result;
    // For "chunks", 23 is 3 + 7 for the first chunk, 3 + 5 for the second, and 3 + 2 for the
    // last-chunk line and the empty line ending the trailer, so "NEXT" is never taken; "size of 16
    // digits" has the value 1, so its refusal rests on the count of digits alone.
    size_t consumed;  // for kDone: the body's length
  } cases[] = {
      {"chunks", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\nNEXT", ChunkedDecoder::Result::kDone, 23},
      {"LF line ends", "5\nhello\n0\n\nNEXT", ChunkedDecoder::Result::kDone, 11},
      {"extensions", "5;a=b ; c\r\nhello\r\n0;x\r\n\r\n", ChunkedDecoder::Result::kDone, 25},
      {"blank before an extension", "5 ;a\r\nhello\r\n0\r\n\r\n", ChunkedDecoder::Result::kDone,
       18},
      {"trailer", "1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", ChunkedDecoder::Result::kDone, 19},
      {"unfinished", "5\r\nhel", ChunkedDecoder::Result::kMore, 0},
      {"junk after the size", "5x\r\nhello\r\n0\r\n\r\n", ChunkedDecoder::Result::kBad, 0},
      {"blank and junk after the size", "5 x\r\nhello\r\n0\r\n\r\n", ChunkedDecoder::Result::kBad,
       0},
      {"bare CR after the size", "5\rx\r\nhello\r\n0\r\n\r\n", ChunkedDecoder::Result::kBad, 0},
      {"NUL in an extension", Bytes("5;\0\r\nhello\r\n0\r\n\r\n"), ChunkedDecoder::Result::kBad, 0},
      {"no size", "\r\nhello\r\n", ChunkedDecoder::Result::kBad, 0},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", ChunkedDecoder::Result::kBad, 0},
      {"size of 16 digits", "0000000000000001\r\nx\r\n0\r\n\r\n", ChunkedDecoder::Result::kBad, 0},
      {"control byte in the trailer", "0\r\nX-T: \x01\r\n\r\n", ChunkedDecoder::Result::kBad, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bound of 1024 is far above every row's body, so no row here can reach kTooLarge.
    ChunkedDecoder whole(1024);
    size_t consumed = 0;
    ChunkedDecoder::Result result = whole.Feed(c.body, consumed);
    EXPECT_EQ(c.result, result);
    if (c.result == ChunkedDecoder::Result::kDone) {
      EXPECT_EQ(c.consumed, consumed);
    }
    // The same answer byte by byte.
    ChunkedDecoder bytewise(1024);
    // pending plays the transport's buffer: each call sees what was not yet consumed plus one new
    // byte, and consumed bytes are erased from its front; total must then add up to the same body
    // length as the whole feed.
    std::string pending;
    ChunkedDecoder::Result last = ChunkedDecoder::Result::kMore;
    size_t total = 0;
    for (char ch : c.body) {
      pending += ch;
      size_t used = 0;
      last = bytewise.Feed(pending, used);
      pending.erase(0, used);
      total += used;
      // Stop at the first final answer, so bytes after the body, such as "NEXT", are never fed.
      if (last != ChunkedDecoder::Result::kMore) break;
    }
    EXPECT_EQ(c.result, last);
    if (c.result == ChunkedDecoder::Result::kDone) {
      EXPECT_EQ(c.consumed, total);
    }
  }
}

TEST(ChunkedDecoderTest, TheTrailerCountsTowardTheBound) {
  // 60 bytes of data within a bound of 100: a trailer of 50 more is too much.
  std::string body = "3c\r\n" + std::string(60, 'd') + "\r\n0\r\n";
  // "3c" is hexadecimal 60, so the body holds 60 data bytes and the last-chunk line; the trailer
  // line "X-T: " plus 43 bytes plus CRLF adds 50 more, 110 in all, inside a bound of 200 but
  // beyond 100.
  ChunkedDecoder fits(200);
  size_t consumed = 0;
  EXPECT_EQ(ChunkedDecoder::Result::kDone,
            fits.Feed(body + "X-T: " + std::string(43, 't') + "\r\n\r\n", consumed));
  ChunkedDecoder bounded(100);
  EXPECT_EQ(ChunkedDecoder::Result::kTooLarge,
            bounded.Feed(body + "X-T: " + std::string(43, 't') + "\r\n\r\n", consumed));
  // Many short trailer lines add up as well, fed as they come.
  ChunkedDecoder lines(100);
  // Each trailer line "X-T: 1\r\n" is 8 bytes, so 50 of them would be 400, far over 100; the loop
  // stops at the first answer other than kMore, and consumed bytes are erased as a transport
  // would.
  std::string in = "0\r\n";
  ChunkedDecoder::Result result = ChunkedDecoder::Result::kMore;
  for (int i = 0; i < 50 && result == ChunkedDecoder::Result::kMore; ++i) {
    in += "X-T: 1\r\n";
    result = lines.Feed(in, consumed);
    in.erase(0, consumed);
  }
  EXPECT_EQ(ChunkedDecoder::Result::kTooLarge, result);
  // And a chunk beyond the bound is refused from its size line.
  ChunkedDecoder sized(100);
  // "65" is hexadecimal 101, one more than the bound, so kTooLarge comes from the size line alone,
  // before any data arrives.
  EXPECT_EQ(ChunkedDecoder::Result::kTooLarge, sized.Feed("65\r\n", consumed));
}

}  // namespace
}  // namespace platform::http
