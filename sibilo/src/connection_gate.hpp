#pragma once
// The server's accept loop: holds every connection while it has no complete request head, and
// hands only connections whose request line and headers have arrived to the worker threads.
//
// One thread (the caller of run) accepts connections and reads them without blocking (epoll).
// A connection is handed on (`Dispatch`) once its buffer holds the blank line that ends the
// request head; the worker gives it back with give_back when the request is answered, to wait
// for its next request, to be closed, or to linger (see below). So clients that connect and send
// nothing, or trickle their headers, hold a socket and a few bytes here, never a worker thread.
//
// Bounds:
// - a new connection must deliver its request head within kHeaderDeadline; a kept-alive one may
//   stay idle kIdleTimeout, then has kHeaderDeadline from its first byte. A connection that
//   never sent a byte is closed silently, one with part of a head gets a 408 and is closed;
// - a head larger than kMaxHeadBytes gets a 431 and is closed;
// - at most `Limits::total` connections are open at once, and at most `Limits::per_client` from
//   one client address. A connection over either bound takes the place of a connection that
//   waits here (of the same client for the per-client bound): a lingering one, else the oldest
//   that never completed a request, else the oldest kept-alive one; it is closed when none waits;
// - a request whose head is complete may be answered here instead of being handed on, when the
//   screen given to the gate returns an answer for it (a request that would hold a worker while
//   it waits for a body nobody reads); the answer is sent, and the connection lingers as below;
// - a connection whose answer was sent without its body being read (an early refusal) is shut
//   for writing and its remaining bytes are read and dropped while they keep coming (at most
//   kLingerQuiet without a byte, kLingerMax in all), so that the client can finish sending and
//   then read the answer instead of seeing its connection reset.
//
// Thread-safety: run on one thread; give_back from any thread, while run is running.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sibilo {

inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr std::chrono::seconds kIdleTimeout{5};
inline constexpr std::chrono::seconds kLingerQuiet{2};
inline constexpr std::chrono::seconds kLingerMax{30};
inline constexpr size_t kMaxHeadBytes = 64u << 10;
inline constexpr size_t kMaxConnections = 1024;
inline constexpr size_t kMaxConnectionsPerClient = 768;

// One client connection between the gate and a worker.
struct HeldConnection {
  using Clock = std::chrono::steady_clock;
  int fd = -1;
  std::string client;   // the peer's address, without the port
  std::string pending;  // bytes received and not yet consumed by a request
  Clock::time_point deadline;  // by when the current request head must be complete
  size_t requests = 0;         // requests answered on this connection
};

// What happens to a connection a worker gives back.
enum class AfterRequest {
  kWait,    // keep it open for its next request
  kClose,   // close it now
  kLinger,  // the answer is sent, the rest of the body unread: shut for writing, drain, close
};

// Where the request head in `bytes` ends (just past its blank line), or 0 while it is incomplete.
// The head is the first line and the header lines after it; it ends at the first line that is
// exactly CR LF.
size_t request_head_end(std::string_view bytes);

// Raises the soft limit of open files to the hard one; returns the soft limit in force.
size_t raise_open_file_limit();

class ConnectionGate {
 public:
  struct Limits {
    size_t total = kMaxConnections;
    size_t per_client = kMaxConnectionsPerClient;
  };
  using Dispatch = std::function<void(std::unique_ptr<HeldConnection>)>;
  // Looks at a request whose head is complete (`bytes`: the head and what was received after
  // it); returns the whole answer to send in its place (status line to the end of its body), or
  // nothing to hand the request on. Runs on the gate's thread.
  using Screen = std::function<std::optional<std::string>(std::string_view bytes)>;

  // `listen_fd` is a bound, listening socket that stays owned by the caller; `screen` may be
  // empty (every complete head is handed on).
  ConnectionGate(int listen_fd, Limits limits, Dispatch dispatch, Screen screen = {});
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Accepts and reads connections until the listening socket fails; false when the loop could
  // not be set up or waiting failed.
  bool run();

  void give_back(std::unique_ptr<HeldConnection> connection, AfterRequest after);

 private:
  using Clock = HeldConnection::Clock;
  enum class State { kHead, kLinger };
  struct Waiting {
    std::unique_ptr<HeldConnection> connection;
    State state = State::kHead;
    Clock::time_point since;       // when it began to wait here (the oldest gives way first)
    Clock::time_point expires;     // head deadline, idle end or linger end
    Clock::time_point linger_end;  // kLingerMax after the linger began
  };

  void accept_all();
  bool make_room(const std::string& client);
  void evict_oldest(const std::string* client);  // any client when null
  void read_from(int fd);
  void take_returned();
  void wait_here(std::unique_ptr<HeldConnection> connection, State state, Clock::time_point expires);
  void head_complete(int fd);
  void hand_on(int fd);
  void refuse(int fd, std::string_view answer);
  void sweep();
  void close_waiting(int fd);
  void close_connection(HeldConnection& connection);

  const int listen_fd_;
  const Limits limits_;
  const Dispatch dispatch_;
  const Screen screen_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<int, Waiting> waiting_;
  std::unordered_map<std::string, size_t> per_client_;  // open connections, waiting or served
  size_t open_ = 0;
  bool listener_failed_ = false;  // accepting failed for good: run ends
  bool listener_paused_ = false;
  Clock::time_point listener_resume_;

  std::mutex returned_mutex_;
  std::vector<std::pair<std::unique_ptr<HeldConnection>, AfterRequest>> returned_;
};

}  // namespace sibilo
