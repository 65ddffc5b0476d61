#pragma once
// A TCP listener on 127.0.0.1 that counts the connections it receives (each is accepted and
// closed at once), for tests that check a path never reaches the network.

#include <atomic>
#include <thread>

namespace test_support {

class ListeningProbe {
 public:
  ListeningProbe();  // listens on a free port; port() is 0 when that failed
  ~ListeningProbe();
  ListeningProbe(const ListeningProbe&) = delete;
  ListeningProbe& operator=(const ListeningProbe&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
