#include "pointrel/options.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pointrel {

long parse_interval_ms(const char* text) {
  const long value = text ? std::atol(text) : 0;
  return value < 2 ? 1 : value;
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
