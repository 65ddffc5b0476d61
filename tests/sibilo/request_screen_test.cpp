// Which request heads would hold a worker waiting for a body that no handler reads, and the path
// the router matches.

#include "request_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sibilo {
namespace {

const std::vector<BodyRoute> kRoutes = {{"POST", "/inference"}};

TEST(SibiloRequestScreen, BodiesNobodyReads) {
  struct Case {
    const char* name;
    std::string bytes;
    bool waits;
  };
  const std::string big = "Content-Length: 1000000\r\n\r\n";
  const std::vector<Case> table = {
      {"declared body to an unknown path", "POST /x HTTP/1.1\r\nHost: a\r\n" + big, true},
      {"part of the body arrived", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n123456789", true},
      {"the whole body arrived", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234567890", false},
      {"the body and the next request arrived", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n",
       false},
      {"length 0", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"length that reads as 0", "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false},
      {"negative length wraps round", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc", true},
      {"no length: read to the end", "POST /x HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"no header at all", "POST /x HTTP/1.1\r\n\r\n", true},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"chunked in any case, before the length", "POST /x HTTP/1.1\r\nContent-Length: 0\r\ntransfer-encoding:  ChunKed \r\n\r\n",
       true},
      {"another encoding: the length counts", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       false},
      {"header names in any case", "POST /x HTTP/1.1\r\ncontent-length:\t5\r\n\r\nab", true},
      {"the first of two lengths counts", "POST /x HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r\n", false},
      {"the route's own method and path", "POST /inference HTTP/1.1\r\n" + big, false},
      {"the route with a query", "POST /inference?language=de HTTP/1.1\r\n" + big, false},
      {"the route percent-encoded", "POST /%69nference HTTP/1.1\r\n" + big, false},
      {"the route with a unicode escape", "POST /%u0069nference HTTP/1.1\r\n" + big, false},
      {"the route's path with another method", "PUT /inference HTTP/1.1\r\n" + big, true},
      {"a lower-case method is not the route's", "post /inference HTTP/1.1\r\n" + big, false},
      {"the route's path with a slash more", "POST /inference/ HTTP/1.1\r\n" + big, true},
      {"the status path", "POST / HTTP/1.1\r\n" + big, true},
      {"PUT", "PUT /x HTTP/1.1\r\n" + big, true},
      {"PATCH", "PATCH /x HTTP/1.1\r\n" + big, true},
      {"DELETE", "DELETE / HTTP/1.1\r\n" + big, true},
      {"GET: the body is not read", "GET / HTTP/1.1\r\n" + big, false},
      {"HEAD", "HEAD / HTTP/1.1\r\n" + big, false},
      {"OPTIONS", "OPTIONS /x HTTP/1.1\r\n" + big, false},
      {"HTTP/1.0", "POST /x HTTP/1.0\r\n" + big, true},
      {"extra spaces on the request line", "POST  /x   HTTP/1.1\r\n" + big, true},
      {"a version refused before the body", "POST /x HTTP/2.0\r\n" + big, false},
      {"four words refused before the body", "POST /x y HTTP/1.1\r\n" + big, false},
      {"a request line without CR is refused first", "POST /x HTTP/1.1\nContent-Length: 4\n\r\n", false},
      {"a header line without CR is skipped", "POST /x HTTP/1.1\r\nContent-Length: 0\nHost: a\r\n\r\n", true},
      {"a head not complete yet", "POST /x HTTP/1.1\r\nContent-Length: 4\r\n", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits_for_unread_body(c.bytes, kRoutes), c.waits);
  }
  // Without routes that read their own body, every such body waits.
  EXPECT_TRUE(waits_for_unread_body("POST /inference HTTP/1.1\r\n" + big, {}));
}

TEST(SibiloRequestScreen, RoutedPath) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/inference", "/inference"},
      {"/inference?x=%41", "/inference"},
      {"/a%2Fb", "/a/b"},
      {"/a%2fb", "/a/b"},
      {"/%u0041", "/A"},
      {"/%u00e9", "/\x80"},
      {"/100%", "/100%"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/%u12", "/%u12"},
      {"/a+b", "/a+b"},
      {"", ""},
  };
  for (const auto& [target, path] : table) EXPECT_EQ(routed_path(target), path) << target;
}

}  // namespace
}  // namespace sibilo
