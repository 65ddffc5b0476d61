#include "guarded_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace sibilo {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `sock` until `until`; > 0 ready, 0 timed out, < 0 error.
int wait_socket(int sock, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{sock, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // poll's own cap; recheck the time left
    return n;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// A socket stream like cpp-httplib's own, whose reads also fail once the current request's
// deadline has passed.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  void extend_deadline(Clock::duration by) { deadline_ += by; }
  bool has_buffered() const { return begin_ < end_; }
  // A read failed because the request's deadline had passed.
  bool expired() const { return expired_; }

  bool is_readable() const override {
    return has_buffered() || wait_socket(sock_, POLLIN, read_limit()) > 0;
  }
  bool is_writable() const override {
    return wait_socket(sock_, POLLOUT, Clock::now() + write_timeout_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!has_buffered()) {
      if (Clock::now() >= deadline_) {
        expired_ = true;
        return -1;
      }
      if (wait_socket(sock_, POLLIN, read_limit()) <= 0) {
        expired_ = Clock::now() >= deadline_;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // A read waits at most the per-read timeout, and never past the request's deadline.
  Clock::time_point read_limit() const { return std::min(Clock::now() + read_timeout_, deadline_); }

  int sock_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool expired_ = false;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

thread_local DeadlineStream* current_stream = nullptr;

}  // namespace

void start_body_deadline() {
  if (current_stream != nullptr) current_stream->set_deadline(Clock::now() + kBodyGrace);
}

void note_body_bytes(size_t bytes) {
  if (current_stream == nullptr) return;
  current_stream->extend_deadline(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(kMinBodyRate))));
}

bool GuardedServer::set_listen_backlog(int backlog) {
  const socket_t sock = svr_sock_;
  if (sock == INVALID_SOCKET) {
    errno = EBADF;
    return false;
  }
  // Listening again on a listening socket only changes its backlog (Linux).
  return ::listen(sock, backlog) == 0;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  DeadlineStream stream(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                        seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
  current_stream = &stream;
  bool ok = false;
  // As cpp-httplib's own loop: up to keep_alive_max_count_ requests, each waited for at most
  // keep_alive_timeout_sec_, checking now and then whether the server is stopping.
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    const auto idle_until = Clock::now() + seconds(keep_alive_timeout_sec_);
    bool ready = stream.has_buffered();
    while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < idle_until) {
      const int n = wait_socket(sock, POLLIN, std::min(idle_until, Clock::now() + std::chrono::milliseconds(100)));
      if (n < 0) break;
      ready = n > 0;
    }
    if (!ready) break;
    stream.set_deadline(Clock::now() + kHeaderDeadline);
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    // A request that did not arrive in time ends the connection (cpp-httplib has answered 400).
    if (!ok || closed || stream.expired()) break;
  }
  current_stream = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace sibilo
