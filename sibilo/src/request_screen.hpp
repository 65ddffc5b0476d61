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
// The head is read the way cpp-httplib 0.11 reads it, so that the screen and the library never
// disagree on whether a body follows or where a request goes:
// - lines end at LF; the request line must end with CR LF, and is refused (414) when longer than
//   8192 bytes with its CR LF; it is split at spaces into words trimmed of spaces and tabs (empty
//   words skipped), which must be three: a method, a target and HTTP/1.1 or HTTP/1.0;
// - the target is cut at its first '#' (a fragment), then split at '?' into parts trimmed of
//   spaces and tabs, empty parts skipped: more than two parts are refused (400); the path is the
//   first part (empty when there is none), percent-decoded (percent_decoded);
// - a header line that does not end with CR LF is skipped; one longer than 8192 bytes with its
//   CR LF refuses the request (400); the name is what comes before the first ':' (compared
//   without case, not trimmed), the value what follows, trimmed of spaces and tabs and then
//   percent-decoded; a line without ':' or with an empty value is dropped, so that it does not
//   count as a header at all; of repeated headers the first one counts;
// - "Transfer-Encoding" equal to "chunked" (any case) means a chunked body; otherwise a
//   "Content-Length" means that many bytes, read as strtoull reads the value (no digits read as
//   0, a minus sign wraps round); without either, the body runs to the end of the connection.
// A head cpp-httplib refuses before any body is read does not wait.
//
// Thread-safety: pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sibilo {

// A handler that reads its own body: an exact method and a path as the router compares it (a
// literal path: the router matches it as a regular expression, so it holds no special character).
struct BodyRoute {
  std::string method;
  std::string path;
};

// The text with percent escapes decoded as cpp-httplib decodes paths and header values: "%XX"
// (two hexadecimal digits) is the byte XX, "%uXXXX" the code point XXXX written in UTF-8 (nothing
// for a surrogate); a '%' that starts neither stays as it is, and '+' stays a '+'.
std::string percent_decoded(std::string_view text);

// The path of a request target as cpp-httplib's router matches it (above), or nothing when the
// library refuses the target.
std::optional<std::string> routed_path(std::string_view target);

// Whether answering the request whose complete head begins `bytes` (the head and whatever was
// received after it) would wait for body bytes that have not arrived, with no handler of
// `body_routes` to read them. A body of a declared length that has arrived whole with its head
// (no larger than the bytes after the head) never waits; a chunked one always counts as waiting
// (its chunks are not looked into: such a request is answered at once, as the library answers it
// once it has read them).
bool waits_for_unread_body(std::string_view bytes, std::span<const BodyRoute> body_routes);

}  // namespace sibilo
