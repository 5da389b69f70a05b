/*
 * Tests the answers that are built for the file server. Hostile redirect targets must still
 * produce a clean head and a Location that stays on this server. Location values must be
 * percent-encoded. Condition dates must follow HTTP's grammar. Refusals and normal answers must
 * close or keep the connection as asked. TestBox holds one file at the root and one in "docs", all
 * with the same time stamp.
 */
#include "platform/http_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

// Turns a count of seconds since the epoch into a BoxTime.
BoxTime At(int64_t seconds) { return BoxTime(std::chrono::seconds(seconds)); }

ResourceBox TestBox() {
  std::vector<BoxFile> files = {
      {"a.txt", "aaa", At(1704805523)},
      {"docs/readme.txt", "read me\n", At(1704805523)},
  };
  std::vector<BoxFolder> folders = {
      {"", At(1704805523), {{"a.txt", false}, {"docs", true}}},
      {"docs", At(1704805523), {{"readme.txt", false}}},
  };
  return ResourceBox("test", At(1704805523), folders, files);
}

// Every line of the head ends with CRLF and holds no other control byte.
void ExpectCleanHead(const std::string& answer) {
  // The head ends at the first blank line. Everything after it is body, which may hold any bytes.
  size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  std::string head = answer.substr(0, end + 4);
  for (size_t i = 0; i < head.size(); ++i) {
    auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      EXPECT_TRUE(i + 1 < head.size() && head[i + 1] == '\n') << "bare CR at " << i;
    } else if (c == '\n') {
      EXPECT_TRUE(i > 0 && head[i - 1] == '\r') << "bare LF at " << i;
    } else {
      // Outside the CRLF line ends, no control byte may appear, DEL included.
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c) << " at " << i;
    }
  }
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the CRLF and ": " around the name. An absent header yields "", which the callers read as
  // having no such header.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(AnswersTest, EveryRedirectIsAPathOnThisServerWithNoLineEndOrControlByte) {
  ResourceBox box = TestBox();
  // Each redirecting path, with something hostile put into it.
  const std::vector<std::string> inserts = {"%0d%0aSet-Cookie:%20owned=1;%20Path=%2f",
                                            "\r\nSet-Cookie: owned=1",
                                            "%00",
                                            std::string(1, '\0'),
                                            "%5cevil.example",
                                            "\\evil.example",
                                            "%2f%2fevil.example",
                                            "//evil.example",
                                            "%09%0b%0c%1b%7f",
                                            "\x01\x1f\x7f",
                                            "%e9%80",
                                            "\xe9\x80",
                                            "a b",
                                            "%25",
                                            "\"<>",
                                            "?#"};
  // Each insert is placed in five redirecting shapes: an index page, an index reached through
  // "..", a folder without its slash, a file with a slash, and the root index with a query.
  std::vector<std::string> targets;
  for (const std::string& x : inserts) {
    targets.push_back("/" + x + "/index.html");  // an index page: to its folder
    targets.push_back("/docs/" + x + "/../index.html");
    targets.push_back("/docs?" + x);    // a folder without its "/"
    targets.push_back("/a.txt/?" + x);  // a file with a "/"
    targets.push_back("/index.html?q=" + x);
  }
  for (const std::string& target : targets) {
    SCOPED_TRACE(testing::PrintToString(target));
    Request req;
    req.method = "GET";
    req.target = target;
    Answer answer;
    BuildAnswer(box, req, "Tue, 09 Jan 2024 13:05:23 GMT", answer);
    ExpectCleanHead(answer.head());
    std::string location = HeaderValue(answer.head(), "Location");
    // Targets that do not redirect, such as a 404, have no Location and are checked only for a
    // clean head.
    if (location.empty()) continue;
    ASSERT_EQ('/', location[0]);
    // A second slash would make the Location a network-path reference to another host.
    EXPECT_NE('/', location.size() > 1 ? location[1] : 'x');
    EXPECT_EQ(std::string::npos, location.find('\\'));
    for (unsigned char c : location) EXPECT_TRUE(c > 0x20 && c < 0x7f) << int(c);
  }
}

// Invalid or partial escapes such as "%zz" and "%4" get their "%" encoded as "%25". The already
// valid "%20" is left as it is, and raw CR, backslash and high bytes are encoded.
TEST(AnswersTest, LocationsAreWrittenPercentEncoded) {
  struct {
    std::string path;
    std::string query;
    std::string location;
  } cases[] = {
      {"/docs/", "", "/docs/"},
      {"/a b/", "x=1&y=%20", "/a%20b/?x=1&y=%20"},
      {"/\r\nSet-Cookie: x/", "", "/%0D%0ASet-Cookie:%20x/"},
      {"/\\evil.example/", "", "/%5Cevil.example/"},
      {"/d/", "a\rb\\c%zz%4", "/d/?a%0Db%5Cc%25zz%254"},
      {"/\xe9/", "\xe9", "/%E9/?%E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(c.location, LocationValue(c.path, c.query));
  }
}

// The dates of conditions are read by HTTP's grammar: names as written,
// two-digit days, real calendar days; a text that is none of the three forms
// leaves the condition out. Dates up to 9999 count.
TEST(AnswersTest, ConditionsTakeOnlyDatesOfTheHttpGrammar) {
  std::vector<BoxFile> files = {{"now.txt", "now", At(1704805523)}};  // 09 Jan 2024 13:05:23
  ResourceBox box("test", At(1704805523), {{"", At(1704805523), {}}}, files);
  auto status = [&](std::string_view header, const char* date) {
    Request req;
    req.method = "GET";
    req.target = "/now.txt";
    (header == "If-Modified-Since" ? req.if_modified_since : req.if_unmodified_since) = date;
    Answer answer;
    BuildAnswer(box, req, "D", answer);
    // The status is the three digits after "HTTP/1.1 ", which is 9 bytes long.
    return std::stoi(answer.head().substr(9, 3));
  };
  // Not HTTP dates: a condition that names one is left out.
  for (const char* text : {"Tue, 9 Jan 2024 13:05:23 GMT", "tue, 09 jan 2024 13:05:23 gmt",
                           "Sat, 31 Feb 2024 00:00:00 GMT", "Fri, 31 Feb 2023 23:59:59 GMT",
                           "Tue, 09 Jan 2024 24:00:00 GMT"}) {
    SCOPED_TRACE(text);
    // Each text fails HTTP's grammar: a one-digit day, lowercase names, a day that does not exist,
    // or hour 24. The condition is ignored and the file is served with 200.
    EXPECT_EQ(200, status("If-Modified-Since", text));
    EXPECT_EQ(200, status("If-Unmodified-Since", text));
  }
  // Dates, in any of the three forms and any four-digit year.
  struct Date {
    const char* text;
    int since;    // the status for If-Modified-Since
    int unmoved;  // and for If-Unmodified-Since
  };
  // The same instant written in asctime form gives 304 and 200. An earlier date gives 200 and 412.
  // A later date, up to year 9999, gives 304 and 200. Year 0000 counts as earlier.
  for (const Date& d :
       {Date{"Tue Jan  9 13:05:23 2024", 304, 200}, Date{"Sun, 31 Dec 2023 23:59:59 GMT", 200, 412},
        Date{"Mon, 01 Jan 2300 00:00:00 GMT", 304, 200},
        Date{"Fri, 31 Dec 9999 23:59:59 GMT", 304, 200},
        Date{"Sat, 01 Jan 0000 00:00:00 GMT", 200, 412}}) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(d.since, status("If-Modified-Since", d.text));
    EXPECT_EQ(d.unmoved, status("If-Unmodified-Since", d.text));
  }
}

TEST(AnswersTest, RefusalsAndAnswersCloseOrKeepTheConnectionAsAsked) {
  Answer refusal;
  BuildRefusal(503, "D", refusal);
  EXPECT_TRUE(refusal.closes());
  // The body "503 Service Unavailable" is 23 bytes, which gives the Content-Length.
  EXPECT_EQ(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 23\r\nDate: D\r\nConnection: close\r\n"
      "\r\n503 Service Unavailable",
      refusal.Bytes());
  ResourceBox box = TestBox();
  Request req;
  req.method = "GET";
  req.target = "/a.txt";
  Answer kept;
  BuildAnswer(box, req, "D", kept);
  EXPECT_FALSE(kept.closes());
  EXPECT_EQ("aaa", kept.Bytes().substr(kept.Bytes().size() - 3));
  req.close = true;
  Answer closing;
  BuildAnswer(box, req, "D", closing);
  EXPECT_TRUE(closing.closes());
  EXPECT_NE(std::string::npos, closing.head().find("\r\nConnection: close\r\n"));
  // Written in parts, the answer goes on where it stopped.
  std::string all = closing.Bytes();
  // This leaves the last two bytes of the body "aaa" pending. Advancing by the remaining 2 bytes
  // finishes the answer.
  closing.Advance(all.size() - 2);
  EXPECT_EQ("aa", closing.Bytes());
  closing.Advance(2);
  EXPECT_TRUE(closing.finished());
}

}  // namespace
}  // namespace platform::http
