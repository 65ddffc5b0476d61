// pointrel: streams the mouse cursor as JSON lines on standard output while the host records.
//
//   pointrel <intervalMs> [windowHandle]
//
// First a "ready" line, then one "sample" line per pass (or an "error" line when the pointer cannot
// be read), until standard output fails because the reader has gone; the program then exits 0.
// Start-up failures print an English line on standard error and exit 1.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/desktop/desktop.hpp"
#include "pointrel/options.hpp"
#include "pointrel/sampler.hpp"

namespace {

void print_error(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// A descriptor among 0-2 that our parent left closed would be taken by the next file we open:
// the X connection landing on 1 would get our JSON lines in its protocol stream. Each closed one
// gets /dev/null. Standard output gets it read-only, so that every write fails and the program
// ends as it does when its reader goes away; standard error gets it for writing (lost messages).
void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {  // cannot happen while 0..fd-1 are open, but be sure
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else opens a file.
  fill_closed_standard_descriptors();
  // A reader that closes the pipe must turn into a failed write (and a clean exit), not a kill.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) {
    print_error("Usage: pointrel <intervalMs> [windowHandle]");
    return 1;
  }
  // Answered before the display is opened.
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(pointrel::usage_text(), stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::puts("pointrel " SKYLUME_VERSION);
    return 0;
  }
  pointrel::SamplerConfig config;
  config.interval_ms = pointrel::parse_interval_ms(argv[1]);
  config.window = pointrel::parse_window_handle(argc > 2 ? argv[2] : nullptr);
  config.out = stdout;

  // Events (button edges, cursor changes) are read on this thread; the sampler queries on its own
  // connection, so neither waits for the other's round trips.
  auto events = platform::desktop::DesktopEvents::open();
  if (!events) {
    print_error("ERROR: " + events.error().text());
    return 1;
  }
  auto desktop = platform::desktop::Desktop::open();
  if (!desktop) {
    print_error("ERROR: " + desktop.error().text());
    return 1;
  }

  pointrel::SharedState shared;
  pointrel::write_line(shared, stdout, pointrel::ready_line(pointrel::timestamp_ms()));

  std::thread sampler([&] {
    pointrel::sampler_loop(*desktop, shared, config, [&] { events->stop(); });
  });

  platform::desktop::DesktopEvents::Handlers handlers;
  handlers.on_button_press = [&](int button) {
    if (button == 1) shared.press_count.fetch_add(1);
  };
  handlers.on_button_release = [&](int button) {
    if (button == 1) shared.release_count.fetch_add(1);
  };
  handlers.on_cursor_change = [&] { shared.cursor_changes.fetch_add(1); };
  auto ran = events->run(handlers);

  shared.stop_flag.store(true);
  sampler.join();
  if (!ran) {
    print_error("ERROR: " + ran.error().text());
    return 1;
  }
  return 0;
}
