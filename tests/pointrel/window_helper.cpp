// A tiny X client for the pointrel tests: it makes one window and changes its cursor on command.
//
// Commands, one per line on standard input; each answers one line on standard output:
//   window X Y W H   create and map a window, wait until it is viewable  -> "window <id>"
//   cursor NAME      show the theme's cursor NAME over the window (loaded once per name)
//                                                                          -> "ok" | "error ..."
//   blank            show a fully transparent cursor over the window       -> "ok"
//   hand open|closed show a drawn 32 x 32 hand-like cursor, hotspot (16,8) -> "ok"
//   unmap | map      hide or show the window again                         -> "ok"
// The program ends when standard input closes.

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <iostream>
#include <sstream>
#include <string>

namespace {

Display* display = nullptr;
std::map<std::string, Cursor> named;
Window window = 0;

void answer(const std::string& line) {
  std::cout << line << std::endl;
}

void wait_for(int type) {
  XEvent event;
  for (;;) {
    XWindowEvent(display, window, StructureNotifyMask, &event);
    if (event.type == type) return;
  }
}

void define(Cursor cursor) {
  XDefineCursor(display, window, cursor);
  XSync(display, False);
}

// Opaque pixels fill a box of 20 x 22 from (6, 5); a closed hand puts most of them in the upper
// half, an open hand spreads them evenly.
Cursor drawn_hand(bool closed) {
  XcursorImage* image = XcursorImageCreate(32, 32);
  image->xhot = 16;
  image->yhot = 8;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      bool on = x >= 6 && x < 26 && y >= 5 && y < 27;
      if (on && closed && y >= 16) on = x >= 12 && x < 15;  // a thin wrist below the fist
      image->pixels[y * 32 + x] = on ? 0xff202020u : 0;
    }
  Cursor cursor = XcursorImageLoadCursor(display, image);
  XcursorImageDestroy(image);
  return cursor;
}

}  // namespace

int main() {
  display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "window_helper: no display\n");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "window") {
      int x = 0, y = 0, w = 1, h = 1;
      in >> x >> y >> w >> h;
      XSetWindowAttributes attributes{};
      attributes.override_redirect = True;
      attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
      attributes.event_mask = StructureNotifyMask;
      window = XCreateWindow(display, DefaultRootWindow(display), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
      XMapWindow(display, window);
      wait_for(MapNotify);
      answer("window " + std::to_string(window));
    } else if (command == "cursor") {
      std::string name;
      in >> name;
      // One cursor object per name, as an application keeps them: showing it again shows the
      // same cursor.
      Cursor& cursor = named[name];
      if (!cursor) cursor = XcursorLibraryLoadCursor(display, name.c_str());
      if (!cursor) {
        answer("error no cursor " + name);
        continue;
      }
      define(cursor);
      answer("ok");
    } else if (command == "blank") {
      XcursorImage* image = XcursorImageCreate(16, 16);
      std::fill_n(image->pixels, 16 * 16, 0u);  // XcursorImageCreate leaves them undefined
      image->xhot = image->yhot = 0;
      Cursor cursor = XcursorImageLoadCursor(display, image);
      XcursorImageDestroy(image);
      define(cursor);
      answer("ok");
    } else if (command == "hand") {
      std::string kind;
      in >> kind;
      define(drawn_hand(kind == "closed"));
      answer("ok");
    } else if (command == "unmap") {
      XUnmapWindow(display, window);
      wait_for(UnmapNotify);
      answer("ok");
    } else if (command == "map") {
      XMapWindow(display, window);
      wait_for(MapNotify);
      answer("ok");
    } else {
      answer("error unknown command");
    }
  }
  XCloseDisplay(display);
  return 0;
}
