#pragma once
// Standard error lines of the server. Every line is written whole and flushed at once, so that the
// host reading our standard error sees each message as soon as it happens.
//
// Thread-safety: safe from any thread; a line is written with one stdio call, which stdio locks.

#include <string_view>

namespace sibilo {

// "[sibilo] ", the message, "\n"; flushed.
void log_line(std::string_view message);

// The message and "\n", without the prefix (the FATAL lines of start-up); flushed.
void plain_line(std::string_view message);

}  // namespace sibilo
