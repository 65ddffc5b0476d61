#include "pointrel/options.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pointrel {

long parse_interval_ms(const char* text) {
  const long value = text ? std::atol(text) : 0;
  return value < 2 ? 1 : value;
}

const char* usage_text() {
  return "Usage: pointrel <intervalMs> [windowHandle]\n"
         "\n"
         "Streams the mouse cursor of the X display as JSON lines on standard output.\n"
         "\n"
         "  intervalMs     pause between samples in milliseconds; below 2 (or not a number) gives 1\n"
         "  windowHandle   an X window id (decimal, or hexadecimal with 0x) whose rectangle each\n"
         "                 sample reports as \"bounds\"; absent, empty or null: none\n"
         "  --help         this text;  --version  the version (both need no display)\n"
         "\n"
         "Output, one JSON object per line:\n"
         "  {\"type\":\"ready\",\"timestampMs\":<ms since 1970>}   once, first\n"
         "  {\"type\":\"sample\",\"timestampMs\":..,\"x\":..,\"y\":..,\"visible\":true|false,\n"
         "   \"handle\":\"0x..\"|null,\"cursorType\":\"arrow\"|..|null,\"leftButtonDown\":..,\n"
         "   \"leftButtonPressed\":..,\"leftButtonReleased\":..,\"bounds\":{x,y,width,height}|null,\n"
         "   \"asset\":{..the cursor image as a PNG data URL and its hotspot..}|null}   every interval\n"
         "  {\"type\":\"error\",\"timestampMs\":..,\"message\":\"GetCursorInfo failed\"}   when the\n"
         "   pointer cannot be read\n"
         "x and y are screen pixels. The program runs until its standard output is closed.\n"
         "\n"
         "Environment: DISPLAY names the X display (XFixes and XInput2 are needed).\n"
         "\n"
         "Exit status: 0 when the reader closed standard output, and after --help or --version;\n"
         "1 without arguments (the usage line) or when the display cannot be used (an ERROR: line).\n";
}

std::uint64_t parse_window_handle(const char* text) {
  if (!text || *text == '\0' || std::strcmp(text, "null") == 0) return 0;
  const int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, base);
  if (end == text || errno == ERANGE) return 0;
  return value;
}

}  // namespace pointrel
