#pragma once
// The command line of pointrel: `pointrel <intervalMs> [windowHandle]`.

#include <cstdint>

namespace pointrel {

// The pause between samples in milliseconds. Read like the C library's atol; anything below 2
// (0, negatives, text that is not a number) gives 1.
long parse_interval_ms(const char* text);

// The text of `pointrel --help`: the arguments, the output lines, the environment and the exit
// statuses. Ends with a line end.
const char* usage_text();

// The window whose rectangle each sample reports, 0 for none. Absent (null), empty or "null" give
// 0. Text starting with "0x" or "0X" is hexadecimal, other text decimal, read like strtoull
// (leading blanks and a sign accepted, trailing characters ignored); no digits, or a value out of
// range, give 0.
std::uint64_t parse_window_handle(const char* text);

}  // namespace pointrel
