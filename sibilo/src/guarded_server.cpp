#include "guarded_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace sibilo {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `sock` until `until`, or until `wake` (when not -1) is readable;
// > 0 ready (or woken), 0 timed out, < 0 error.
int wait_socket(int sock, short events, Clock::time_point until, int wake = -1) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p[2] = {{sock, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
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

// A socket stream like cpp-httplib's own, that starts with the bytes the gate already read and
// whose reads also fail once the current request's deadline has passed.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, std::string received, std::chrono::microseconds read_timeout,
                 std::chrono::microseconds write_timeout)
      : sock_(sock), buffer_(std::move(received)), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  void extend_deadline(Clock::duration by) { deadline_ += by; }
  bool has_buffered() const { return begin_ < buffer_.size(); }
  // The bytes read from the socket that no request consumed (the start of the next one).
  std::string take_buffered() { return buffer_.substr(begin_); }
  // A read failed because the client sent nothing in time (per-read timeout or the request's
  // deadline).
  bool timed_out() const { return timed_out_; }
  void abandon_body() { body_abandoned_ = true; }
  bool body_abandoned() const { return body_abandoned_; }
  std::shared_ptr<BodyCut> body_cut() {
    if (!cut_) cut_ = std::make_shared<BodyCut>();
    return cut_;
  }

  bool is_readable() const override {
    if (was_cut()) return false;
    return has_buffered() || wait_socket(sock_, POLLIN, read_limit(), wake_fd()) > 0;
  }
  bool is_writable() const override {
    return wait_socket(sock_, POLLOUT, Clock::now() + write_timeout_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (was_cut()) return -1;
    if (!has_buffered()) {
      if (Clock::now() >= deadline_) {
        timed_out_ = true;
        return -1;
      }
      const int ready = wait_socket(sock_, POLLIN, read_limit(), wake_fd());
      if (was_cut()) return -1;
      if (ready <= 0) {
        timed_out_ = ready == 0;
        return -1;
      }
      buffer_.resize(kReadChunk);
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      begin_ = 0;
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, buffer_.size() - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Never blocks past the write timeout: waits until the socket takes bytes, then sends what fits.
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr size_t kReadChunk = 4096;

  bool was_cut() const { return cut_ && cut_->was_cut(); }
  int wake_fd() const { return cut_ ? cut_->wake_fd() : -1; }

  // A read waits at most the per-read timeout, and never past the request's deadline.
  Clock::time_point read_limit() const { return std::min(Clock::now() + read_timeout_, deadline_); }

  int sock_;
  std::string buffer_;
  size_t begin_ = 0;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool body_abandoned_ = false;
  std::shared_ptr<BodyCut> cut_;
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

bool body_timed_out() { return current_stream != nullptr && current_stream->timed_out(); }

BodyCut::BodyCut() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BodyCut::~BodyCut() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void BodyCut::cut() {
  cut_ = true;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

std::shared_ptr<BodyCut> body_cut() { return current_stream != nullptr ? current_stream->body_cut() : nullptr; }

void answer_without_body(httplib::Response& response) {
  response.set_header("Connection", "close");
  if (current_stream != nullptr) current_stream->abandon_body();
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

void GuardedServer::take_bodies_on(std::string method, std::string path) {
  body_routes_.push_back({std::move(method), std::move(path)});
}

bool GuardedServer::serve() {
  const socket_t listen_fd = svr_sock_;
  if (listen_fd == INVALID_SOCKET) return false;
  const size_t files = raise_open_file_limit();
  ConnectionGate::Limits limits;
  limits.total = std::min(limits.total, files > 2 * kReservedFiles ? files - kReservedFiles : kReservedFiles);
  limits.per_client = std::min(limits.per_client, limits.total);

  std::unique_ptr<httplib::TaskQueue> workers(
      new_task_queue ? new_task_queue() : new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT));
  const auto screen = [this](std::string_view bytes) -> std::optional<std::string> {
    if (waits_for_unread_body(bytes, body_routes_)) return std::string(kNoHandlerAnswer);
    return std::nullopt;
  };
  // The gate calls this only from run, once it is constructed.
  ConnectionGate gate(
      listen_fd, limits,
      [this, &workers, &gate](std::unique_ptr<HeldConnection> connection) {
        // The task queue takes copyable functions only.
        HeldConnection* raw = connection.release();
        workers->enqueue([this, raw, &gate] { serve_request(std::unique_ptr<HeldConnection>(raw), gate); });
      },
      screen);
  const bool ok = gate.run();
  // The running requests give their connections back to the gate, which must outlive them.
  workers->shutdown();
  return ok;
}

void GuardedServer::serve_request(std::unique_ptr<HeldConnection> connection, ConnectionGate& gate) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  DeadlineStream stream(connection->fd, std::move(connection->pending),
                        seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                        seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
  stream.set_deadline(connection->deadline);
  const bool last = connection->requests + 1 >= keep_alive_max_count_;
  bool closed = false;
  current_stream = &stream;
  const bool ok = process_request(stream, last, closed, nullptr);
  current_stream = nullptr;
  ++connection->requests;
  connection->pending = stream.take_buffered();
  AfterRequest after = AfterRequest::kWait;
  if (stream.body_abandoned()) {
    after = AfterRequest::kLinger;
  } else if (!ok || closed || last || stream.timed_out()) {
    // Also a request that did not arrive in time (answered 400 by cpp-httplib, or by the handler).
    after = AfterRequest::kClose;
  }
  gate.give_back(std::move(connection), after);
}

}  // namespace sibilo
