#include "connection_gate.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sibilo {

namespace {

using Clock = std::chrono::steady_clock;

// How often expired connections are looked for; deadlines are kept to this precision.
constexpr std::chrono::milliseconds kSweepInterval{100};
// After the process ran out of descriptors with nothing to give way, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr size_t kReadChunk = 16u << 10;

constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string address_text(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

}  // namespace

size_t request_head_end(std::string_view bytes) {
  const size_t first_line_end = bytes.find('\n');
  if (first_line_end == std::string_view::npos) return 0;
  const size_t blank = bytes.find("\n\r\n", first_line_end);
  return blank == std::string_view::npos ? 0 : blank + 3;
}

size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

ConnectionGate::ConnectionGate(int listen_fd, Limits limits, Dispatch dispatch, Screen screen)
    : listen_fd_(listen_fd), limits_(limits), dispatch_(std::move(dispatch)), screen_(std::move(screen)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConnectionGate::~ConnectionGate() {
  for (auto& [fd, waiting] : waiting_) ::close(fd);
  for (auto& [connection, after] : returned_) ::close(connection->fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool ConnectionGate::run() {
  if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
  const int flags = ::fcntl(listen_fd_, F_GETFL);
  if (flags < 0 || ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listen_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event) != 0) return false;
  event.data.fd = wake_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) return false;

  std::vector<epoll_event> events(256);
  auto next_sweep = Clock::now() + kSweepInterval;
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(kSweepInterval.count()));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == listen_fd_) {
        accept_all();
        if (listener_failed_) return true;
      } else if (fd == wake_fd_) {
        take_returned();
      } else {
        read_from(fd);
      }
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + kSweepInterval;
    }
  }
}

void ConnectionGate::give_back(std::unique_ptr<HeldConnection> connection, AfterRequest after) {
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    returned_.emplace_back(std::move(connection), after);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void ConnectionGate::accept_all() {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the oldest waiting connection gives way, else accepting pauses
        // (the listening socket would otherwise report the same connection at once, forever).
        if (!waiting_.empty()) {
          evict_oldest(nullptr);
          continue;
        }
        epoll_event event{};
        event.data.fd = listen_fd_;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event);
        listener_paused_ = true;
        listener_resume_ = Clock::now() + kAcceptPause;
        return;
      }
      listener_failed_ = true;
      return;
    }
    std::string client = address_text(addr, len);
    if (!make_room(client)) {
      ::close(fd);
      continue;
    }
    ++open_;
    ++per_client_[client];
    auto connection = std::make_unique<HeldConnection>();
    connection->fd = fd;
    connection->client = std::move(client);
    connection->deadline = Clock::now() + kHeaderDeadline;
    const auto expires = connection->deadline;
    wait_here(std::move(connection), State::kHead, expires);
  }
}

bool ConnectionGate::make_room(const std::string& client) {
  const auto count = [&] {
    const auto it = per_client_.find(client);
    return it == per_client_.end() ? size_t{0} : it->second;
  };
  if (count() >= limits_.per_client) evict_oldest(&client);
  if (open_ >= limits_.total) evict_oldest(nullptr);
  return count() < limits_.per_client && open_ < limits_.total;
}

void ConnectionGate::evict_oldest(const std::string* client) {
  // Lingering connections go first, then those that never completed a request, and only then
  // kept-alive ones of clients that did; the oldest of the first kind found.
  const auto rank = [](const Waiting& waiting) {
    if (waiting.state == State::kLinger) return 0;
    return waiting.connection->requests == 0 ? 1 : 2;
  };
  int chosen = -1;
  std::pair<int, Clock::time_point> best{3, Clock::time_point::max()};
  for (const auto& [fd, waiting] : waiting_) {
    if (client != nullptr && waiting.connection->client != *client) continue;
    const std::pair<int, Clock::time_point> key{rank(waiting), waiting.since};
    if (key < best) {
      best = key;
      chosen = fd;
    }
  }
  if (chosen >= 0) close_waiting(chosen);
}

void ConnectionGate::read_from(int fd) {
  const auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  Waiting& waiting = it->second;
  HeldConnection& connection = *waiting.connection;
  char buffer[kReadChunk];
  ssize_t n;
  do {
    n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    close_waiting(fd);
    return;
  }
  const auto now = Clock::now();
  if (waiting.state == State::kLinger) {
    waiting.expires = std::min(now + kLingerQuiet, waiting.linger_end);
    return;
  }
  // The first byte after an idle spell starts the head's deadline.
  if (connection.pending.empty() && connection.requests > 0) {
    connection.deadline = now + kHeaderDeadline;
    waiting.expires = connection.deadline;
  }
  connection.pending.append(buffer, static_cast<size_t>(n));
  if (request_head_end(connection.pending) != 0) {
    head_complete(fd);
  } else if (connection.pending.size() > kMaxHeadBytes) {
    refuse(fd, kHeadTooLarge);
  }
}

void ConnectionGate::take_returned() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(wake_fd_, &count, sizeof count);
  std::vector<std::pair<std::unique_ptr<HeldConnection>, AfterRequest>> returned;
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    returned.swap(returned_);
  }
  const auto now = Clock::now();
  for (auto& [connection, after] : returned) {
    switch (after) {
      case AfterRequest::kClose:
        close_connection(*connection);
        break;
      case AfterRequest::kLinger: {
        ::shutdown(connection->fd, SHUT_WR);
        connection->pending.clear();
        wait_here(std::move(connection), State::kLinger, now + kLingerQuiet);
        break;
      }
      case AfterRequest::kWait:
        if (connection->pending.empty()) {
          wait_here(std::move(connection), State::kHead, now + kIdleTimeout);
        } else {
          // The client sent its next request before this answer (pipelining).
          connection->deadline = now + kHeaderDeadline;
          const int fd = connection->fd;
          const bool complete = request_head_end(connection->pending) != 0;
          const auto expires = connection->deadline;
          wait_here(std::move(connection), State::kHead, expires);
          if (complete && waiting_.contains(fd)) head_complete(fd);
        }
        break;
    }
  }
}

void ConnectionGate::wait_here(std::unique_ptr<HeldConnection> connection, State state, Clock::time_point expires) {
  const int fd = connection->fd;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    close_connection(*connection);
    return;
  }
  const auto now = Clock::now();
  Waiting waiting;
  waiting.connection = std::move(connection);
  waiting.state = state;
  waiting.since = now;
  waiting.expires = expires;
  waiting.linger_end = now + kLingerMax;
  waiting_[fd] = std::move(waiting);
}

void ConnectionGate::head_complete(int fd) {
  if (screen_) {
    if (const std::optional<std::string> answer = screen_(waiting_.at(fd).connection->pending)) {
      refuse(fd, *answer);
      return;
    }
  }
  hand_on(fd);
}

void ConnectionGate::hand_on(int fd) {
  const auto it = waiting_.find(fd);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::unique_ptr<HeldConnection> connection = std::move(it->second.connection);
  waiting_.erase(it);
  dispatch_(std::move(connection));
}

void ConnectionGate::refuse(int fd, std::string_view answer) {
  Waiting& waiting = waiting_.at(fd);
  // A few bytes into an empty send buffer; a client that does not read loses them.
  [[maybe_unused]] const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  const auto now = Clock::now();
  waiting.connection->pending.clear();
  waiting.state = State::kLinger;
  waiting.linger_end = now + kLingerMax;
  waiting.expires = now + kLingerQuiet;
}

void ConnectionGate::sweep() {
  const auto now = Clock::now();
  if (listener_paused_ && now >= listener_resume_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event);
    listener_paused_ = false;
  }
  std::vector<int> expired;
  for (const auto& [fd, waiting] : waiting_) {
    if (waiting.expires <= now) expired.push_back(fd);
  }
  for (const int fd : expired) {
    Waiting& waiting = waiting_.at(fd);
    if (waiting.state == State::kHead && !waiting.connection->pending.empty()) {
      refuse(fd, kRequestTimeout);
    } else {
      close_waiting(fd);
    }
  }
}

void ConnectionGate::close_waiting(int fd) {
  const auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  std::unique_ptr<HeldConnection> connection = std::move(it->second.connection);
  waiting_.erase(it);
  close_connection(*connection);  // closing removes it from the epoll set
}

void ConnectionGate::close_connection(HeldConnection& connection) {
  ::close(connection.fd);
  connection.fd = -1;
  --open_;
  const auto it = per_client_.find(connection.client);
  if (it != per_client_.end() && --it->second == 0) per_client_.erase(it);
}

}  // namespace sibilo
