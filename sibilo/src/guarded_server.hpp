#pragma once
// cpp-httplib's server behind a connection gate (connection_gate.hpp): worker threads run only
// requests whose head has arrived, every request must arrive in bounded time, and a handler may
// answer without reading its body. The listen backlog is of the caller's choosing.
//
// Only the handlers named with take_bodies_on read a body (they read it themselves). The gate
// answers any other request whose body cpp-httplib would read first (request_screen.hpp) 404, as
// cpp-httplib answers a request no handler takes (kNoHandlerAnswer), without reading the body,
// and closes it: a client that declares a body and sends none holds no worker. A body that
// arrived whole with its head is no wait: such a request is handed on and answered as before.
//
// The gate bounds the head of each request (kHeaderDeadline). The worker reads the body: a
// streaming handler's body must arrive within kBodyGrace plus the time its size takes at
// kMinBodyRate (the handler reports its progress with note_body_bytes), and no read may wait
// longer than cpp-httplib's read timeout; otherwise the read fails (body_timed_out) and the
// connection is closed after the answer.
//
// Thread-safety: the body functions act on the request of the calling thread (a handler's
// thread); outside a request they do nothing. set_listen_backlog and serve run on the thread that
// binds.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "connection_gate.hpp"
#include "request_screen.hpp"

namespace sibilo {

inline constexpr std::chrono::seconds kBodyGrace{10};
inline constexpr size_t kMinBodyRate = 1u << 20;  // bytes per second
// Descriptors kept free of client connections (models, upload files, threads' needs).
inline constexpr size_t kReservedFiles = 64;
// cpp-httplib's answer to a request that no handler takes, when the request closes its connection.
inline constexpr std::string_view kNoHandlerAnswer =
    "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

class GuardedServer : public httplib::Server {
 public:
  // Sets how many connections the bound socket holds until the accept loop takes them (the
  // library listens with room for 5). Call after binding; false, with errno set, when the socket
  // refuses.
  bool set_listen_backlog(int backlog);

  // The method and path of a handler that reads its own body (a content-reader handler). Call
  // before serve.
  void take_bodies_on(std::string method, std::string path);

  // Serves the bound socket: the gate's loop on this thread, the requests on the task queue that
  // new_task_queue makes (cpp-httplib's thread pool when unset). Returns when accepting fails
  // for good (true) or the loop could not run (false), after the running requests ended.
  bool serve();

 private:
  void serve_request(std::unique_ptr<HeldConnection> connection, ConnectionGate& gate);

  std::vector<BodyRoute> body_routes_;
};

// A streaming handler is about to read its body: the deadline becomes now + kBodyGrace.
void start_body_deadline();

// `bytes` more of the body arrived: the deadline moves on by the time they take at kMinBodyRate.
void note_body_bytes(size_t bytes);

// Reading the body failed because the client sent nothing in time.
bool body_timed_out();

// Lets another thread end a request's wait for its body: once cut, the request's reads of its body
// fail at once (as a read that timed out fails, but body_timed_out stays false).
class BodyCut {
 public:
  BodyCut();
  ~BodyCut();
  BodyCut(const BodyCut&) = delete;
  BodyCut& operator=(const BodyCut&) = delete;
  void cut();  // any thread
  bool was_cut() const { return cut_.load(); }
  int wake_fd() const { return wake_fd_; }  // readable once cut; -1 when it could not be made

 private:
  std::atomic<bool> cut_{false};
  int wake_fd_ = -1;
};

// The calling request's handle, made on first use; null outside a request.
std::shared_ptr<BodyCut> body_cut();

// The handler answers without reading (the rest of) the body: the answer tells the client that
// the connection closes, and what it still sends is dropped by the gate before closing.
void answer_without_body(httplib::Response& response);

}  // namespace sibilo
