#pragma once
// cpp-httplib's server with a bound on the whole time a request may take to arrive, and a listen
// backlog of the caller's choosing.
//
// cpp-httplib's read timeout applies to each read call, so a client that trickles a header line
// every few seconds could hold its connection thread forever. Here every request of a connection
// must arrive as a whole: its request line and headers within kHeaderDeadline of the first byte,
// and a body read by a streaming handler within kBodyGrace plus the time its size takes at
// kMinBodyRate (the handler reports its progress with note_body_bytes). Past the deadline the
// read fails and the connection is closed.
//
// Thread-safety: the deadline functions act on the connection of the calling thread (a handler's
// thread); outside a connection they do nothing. set_listen_backlog runs on the thread that binds,
// before the accept loop starts.

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace sibilo {

inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr std::chrono::seconds kBodyGrace{10};
inline constexpr size_t kMinBodyRate = 1u << 20;  // bytes per second

class GuardedServer : public httplib::Server {
 public:
  // Sets how many connections the bound socket holds until the accept loop takes them (the
  // library listens with room for 5). Call after binding; false, with errno set, when the socket
  // refuses.
  bool set_listen_backlog(int backlog);

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// A streaming handler is about to read its body: the deadline becomes now + kBodyGrace.
void start_body_deadline();

// `bytes` more of the body arrived: the deadline moves on by the time they take at kMinBodyRate.
void note_body_bytes(size_t bytes);

}  // namespace sibilo
