#pragma once
// Which requests would hold a worker thread while it waits for a body that nobody reads.
//
// cpp-httplib reads the whole body of a POST, PUT, PATCH, DELETE or PRI request before it looks
// for a handler, unless a handler that reads its own body (a content-reader handler) takes the
// method and path: to the body's length, to its last chunk when it is chunked, and to the end of
// the connection when it declares neither. A request of that kind to any other route is then
// answered 404, once the whole body has arrived; a client that declares a body and does not send
// it holds a worker until the read times out.
//
// The head is read the way cpp-httplib reads it: lines end with CR LF (a header line that ends
// otherwise is skipped); the request line is split at spaces into method, target and version
// (HTTP/1.0 or HTTP/1.1); the path is the target before any '?', percent-decoded (%XX, and %uXXXX for code points below 0x80; a longer code point never matches
// a route's ASCII path); header names compared without case, values trimmed of spaces and tabs,
// the first of repeated headers counting; "Transfer-Encoding: chunked" (any case) before
// Content-Length, whose value is read as strtoull reads it. A head cpp-httplib refuses before
// any body is read (a request line without CR, not three words on it, another version) does not
// wait.
//
// Thread-safety: pure functions.

#include <span>
#include <string>
#include <string_view>

namespace sibilo {

// A handler that reads its own body: an exact method and a path as the router compares it.
struct BodyRoute {
  std::string method;
  std::string path;
};

// The path of a request target as cpp-httplib's router matches it (above).
std::string routed_path(std::string_view target);

// Whether answering the request whose complete head begins `bytes` (the head and whatever was
// received after it) would wait for body bytes that have not arrived, with no handler of
// `body_routes` to read them. A body that has arrived whole with its head (a declared length no
// larger than the bytes after the head) never waits.
bool waits_for_unread_body(std::string_view bytes, std::span<const BodyRoute> body_routes);

}  // namespace sibilo
