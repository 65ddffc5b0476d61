// Which request heads would hold a worker waiting for a body that no handler reads, and the path
// the router matches; checked against a table and against cpp-httplib itself, which reads the
// same heads through an in-memory stream.

#include "request_screen.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sibilo {
namespace {

const std::vector<BodyRoute> kRoutes = {{"POST", "/inference"}};

const std::string kBig = "Content-Length: 1000000\r\n\r\n";

struct Case {
  const char* name;
  std::string bytes;
  bool waits;
};

const std::vector<Case>& screen_table() {
  static const std::vector<Case> table = {
      {"declared body to an unknown path", "POST /x HTTP/1.1\r\nHost: a\r\n" + kBig, true},
      {"part of the body arrived", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n123456789", true},
      {"the whole body arrived", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234567890", false},
      {"the body and the next request arrived", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n",
       false},
      {"length 0", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"length that reads as 0", "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false},
      {"negative length wraps round", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc", true},
      {"signed length", "POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\n", true},
      {"no length: read to the end", "POST /x HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"no header at all", "POST /x HTTP/1.1\r\n\r\n", true},
      {"empty length: no length", "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", true},
      {"blank length: no length", "POST /x HTTP/1.1\r\nContent-Length: \t \r\n\r\n", true},
      {"an empty length does not hide the next one",
       "POST /x HTTP/1.1\r\nContent-Length:\r\nContent-Length: 1000000\r\n\r\n", true},
      {"percent-encoded length", "POST /x HTTP/1.1\r\nContent-Length: %31000000\r\n\r\n", true},
      {"percent-encoded zero", "POST /x HTTP/1.1\r\nContent-Length: %30\r\n\r\n", false},
      {"length cut at a decoded NUL", "POST /x HTTP/1.1\r\nContent-Length: 0%005\r\n\r\n", false},
      {"a name with a blank before the colon is another header", "POST /x HTTP/1.1\r\nContent-Length : 0\r\n\r\n",
       true},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
      {"chunked in any case, before the length",
       "POST /x HTTP/1.1\r\nContent-Length: 0\r\ntransfer-encoding:  ChunKed \r\n\r\n", true},
      {"percent-encoded chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: %63hunked\r\nContent-Length: 0\r\n\r\n",
       true},
      {"chunked with a decoded blank is another coding",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked%20\r\nContent-Length: 0\r\n\r\n", false},
      {"an empty coding does not hide the next one",
       "POST /x HTTP/1.1\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", true},
      {"another encoding: the length counts", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       false},
      {"header names in any case", "POST /x HTTP/1.1\r\ncontent-length:\t5\r\n\r\nab", true},
      {"the first of two lengths counts", "POST /x HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r\n", false},
      {"the route's own method and path", "POST /inference HTTP/1.1\r\n" + kBig, false},
      {"the route with a query", "POST /inference?language=de HTTP/1.1\r\n" + kBig, false},
      {"the route after an empty query part", "POST ?/inference HTTP/1.1\r\n" + kBig, false},
      {"the route with a fragment", "POST /inference#f HTTP/1.1\r\n" + kBig, false},
      {"the route with a fragment holding queries", "POST /inference#?a?b HTTP/1.1\r\n" + kBig, false},
      {"a fragment before the path", "POST #/inference HTTP/1.1\r\n" + kBig, true},
      {"an encoded '#' is part of the path", "POST /inference%23f HTTP/1.1\r\n" + kBig, true},
      {"two queries are refused", "POST /x?a?b HTTP/1.1\r\n" + kBig, false},
      {"the route percent-encoded", "POST /%69nference HTTP/1.1\r\n" + kBig, false},
      {"the route with a unicode escape", "POST /%u0069nference HTTP/1.1\r\n" + kBig, false},
      {"the route's path with another method", "PUT /inference HTTP/1.1\r\n" + kBig, true},
      {"a lower-case method is refused", "post /inference HTTP/1.1\r\n" + kBig, false},
      {"the route's path with a slash more", "POST /inference/ HTTP/1.1\r\n" + kBig, true},
      {"the status path", "POST / HTTP/1.1\r\n" + kBig, true},
      {"PUT", "PUT /x HTTP/1.1\r\n" + kBig, true},
      {"PATCH", "PATCH /x HTTP/1.1\r\n" + kBig, true},
      {"DELETE", "DELETE / HTTP/1.1\r\n" + kBig, true},
      {"PRI", "PRI / HTTP/1.1\r\n" + kBig, true},
      {"GET: the body is not read", "GET / HTTP/1.1\r\n" + kBig, false},
      {"HEAD", "HEAD / HTTP/1.1\r\n" + kBig, false},
      {"OPTIONS", "OPTIONS /x HTTP/1.1\r\n" + kBig, false},
      {"HTTP/1.0", "POST /x HTTP/1.0\r\n" + kBig, true},
      {"extra spaces on the request line", "POST  /x   HTTP/1.1\r\n" + kBig, true},
      {"a version refused before the body", "POST /x HTTP/2.0\r\n" + kBig, false},
      {"four words refused before the body", "POST /x y HTTP/1.1\r\n" + kBig, false},
      {"a request line without CR is refused first", "POST /x HTTP/1.1\nContent-Length: 4\n\r\n", false},
      {"a request line too long is refused first", "POST /" + std::string(8200, 'a') + " HTTP/1.1\r\n" + kBig, false},
      {"a header line too long is refused first",
       "POST /x HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n" + kBig, false},
      {"a header line without CR is skipped", "POST /x HTTP/1.1\r\nContent-Length: 0\nHost: a\r\n\r\n", true},
      {"a head not complete yet", "POST /x HTTP/1.1\r\nContent-Length: 4\r\n", false},
  };
  return table;
}

TEST(SibiloRequestScreen, BodiesNobodyReads) {
  for (const Case& c : screen_table()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits_for_unread_body(c.bytes, kRoutes), c.waits);
  }
  // A chunked body counts as one to wait for even when it arrived whole: it is answered at once,
  // as the library answers it once read.
  EXPECT_TRUE(waits_for_unread_body("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", kRoutes));
  // Without routes that read their own body, every such body waits.
  EXPECT_TRUE(waits_for_unread_body("POST /inference HTTP/1.1\r\n" + kBig, {}));
}

TEST(SibiloRequestScreen, RoutedPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"/inference", "/inference"},
      {"/inference?x=%41", "/inference"},
      {"?/inference", "/inference"},
      {"?\?/inference?\?", "/inference"},
      {"/inference#f", "/inference"},
      {"/inference?a#b?c", "/inference"},
      {"#/inference", ""},
      {"?", ""},
      {"", ""},
      {"/x?a?b", std::nullopt},
      {"/a%2Fb", "/a/b"},
      {"/a%2fb", "/a/b"},
      {"/a%23b", "/a#b"},
      {"/%u0041", "/A"},
      {"/%u00e9", "/\xC3\xA9"},
      {"/%ud800x", "/x"},
      {"/100%", "/100%"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/%u12", "/%u12"},
      {"/a+b", "/a+b"},
  };
  for (const auto& [target, path] : table) EXPECT_EQ(routed_path(target), path) << target;
}

// --- agreement with cpp-httplib -----------------------------------------------------------------

// A stream over fixed bytes that notes a read past their end: on a socket, that read would wait.
class BytesStream final : public httplib::Stream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  bool read_past_end() const { return read_past_end_; }

  bool is_readable() const override { return at_ < bytes_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    if (at_ >= bytes_.size()) {
      read_past_end_ = true;
      return -1;  // as a read that timed out
    }
    const size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(ptr, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8178;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string bytes_;
  size_t at_ = 0;
  bool read_past_end_ = false;
};

// The library with the server's routes (the upload route reading nothing) or with the status
// route only: what it does with a request, read from fixed bytes.
class Library : public httplib::Server {
 public:
  explicit Library(bool upload_route) {
    Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("{}", "application/json"); });
    if (!upload_route) return;
    Post("/inference", [this](const httplib::Request&, httplib::Response& response, const httplib::ContentReader&) {
      routed_ = true;
      response.set_content("{}", "application/json");
    });
  }
  struct Outcome {
    bool waits = false;   // it read past the bytes given
    bool routed = false;  // it handed the request to the upload route
  };
  Outcome read(const std::string& bytes) {
    BytesStream stream(bytes);
    routed_ = false;
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    return {stream.read_past_end(), routed_};
  }

 private:
  bool routed_ = false;
};

// Heads assembled from pieces that the library reads in unusual ways.
std::vector<std::string> generated_heads(size_t count) {
  const std::vector<std::string> methods = {"POST", "PUT", "GET", "PRI", "post", " POST"};
  const std::vector<std::string> targets = {
      "/inference", "?/inference", "/inference#f", "/inference?language=en", "/x", "/", "#/inference",
      "/%69nference", "/inference%23", "/x?a?b", "/inference?a#?b", "?\?/inference", "?", "/inference\t",
      "/%u0069nference", "/inference%u", "/inf%65rence?"};
  const std::vector<std::string> versions = {"HTTP/1.1", "HTTP/1.0", "HTTP/1.1 ", "HTTP/2"};
  const std::vector<std::string> names = {"Content-Length", "content-length", "Content-Length ", " Content-Length",
                                          "Transfer-Encoding", "TRANSFER-ENCODING", "X-Other", "Expect"};
  const std::vector<std::string> values = {
      "", " ", "\t", "0", "00", "5", "1000000", "%31000000", "%30", "%", "%3", "-1", "+5", " 7 ", "0x10",
      "chunked", "Chunked", "%63hunked", "chunked%20", "%20chunked", "gzip", "chunked%00x", "5%005",
      "%u0035", "100-continue", "1%u00e9"};
  const std::vector<std::string> ends = {"\r\n", "\r\n", "\r\n", "\n"};
  // No whole chunked body: the screen does not look into chunks (above).
  const std::vector<std::string> bodies = {"", "", "abcde", "0\r\n", std::string(1000, 'b')};

  std::mt19937 random(20261215);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  std::vector<std::string> heads;
  for (size_t i = 0; i < count; ++i) {
    std::string head = pick(methods) + " " + pick(targets) + " " + pick(versions) + "\r\n";
    const size_t lines = std::uniform_int_distribution<size_t>(0, 3)(random);
    for (size_t j = 0; j < lines; ++j) head += pick(names) + ":" + pick(values) + pick(ends);
    heads.push_back(head + "\r\n" + pick(bodies));
  }
  return heads;
}

// The screen says a request waits exactly when the library, given the same bytes, would read past
// them with no handler of its own to do so (with the upload route and without it), so it lets
// through to the upload route exactly what the library routes there.
TEST(SibiloRequestScreen, AgreesWithTheLibrary) {
  Library library(true);
  Library without_upload(false);
  std::vector<std::string> heads;
  for (const Case& c : screen_table()) {
    if (c.bytes.find("\n\r\n") != std::string::npos) heads.push_back(c.bytes);  // complete heads only
  }
  const std::vector<std::string> generated = generated_heads(3000);
  heads.insert(heads.end(), generated.begin(), generated.end());
  // The bounds on a request line and a header line, at their edges.
  for (const size_t size : {8190u, 8191u, 8192u, 8193u}) {
    heads.push_back("POST /" + std::string(size - std::strlen("POST / HTTP/1.1\r\n"), 'a') + " HTTP/1.1\r\n" + kBig);
    heads.push_back("POST /x HTTP/1.1\r\nX: " + std::string(size - std::strlen("X: \r\n"), 'a') + "\r\n" + kBig);
  }
  size_t waiting = 0;
  size_t routed = 0;
  for (const std::string& head : heads) {
    SCOPED_TRACE(testing::PrintToString(head.substr(0, 200)));
    const Library::Outcome outcome = library.read(head);
    EXPECT_EQ(waits_for_unread_body(head, kRoutes), outcome.waits && !outcome.routed);
    EXPECT_EQ(waits_for_unread_body(head, {}), without_upload.read(head).waits);
    waiting += outcome.waits ? 1 : 0;
    routed += outcome.routed ? 1 : 0;
  }
  // The generated heads reach every kind of outcome.
  EXPECT_GT(waiting, heads.size() / 10);
  EXPECT_GT(routed, heads.size() / 20);
}

TEST(SibiloRequestScreen, DecodesAsTheLibraryDecodes) {
  std::vector<std::string> texts = {"", "%", "%4", "%41", "%4g", "%u", "%u004", "%u0041", "%u00E9", "%u20ac",
                                    "%ud800", "%udfff", "%ue000", "%uffff", "%00", "a+b", "%%41", "%u%41", "100%"};
  std::mt19937 random(7);
  const std::string alphabet = "%u0aF9gz+#? \t\x80";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const size_t size = std::uniform_int_distribution<size_t>(0, 12)(random);
    for (size_t j = 0; j < size; ++j) {
      text += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(percent_decoded(text), httplib::detail::decode_url(text, false)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace sibilo
