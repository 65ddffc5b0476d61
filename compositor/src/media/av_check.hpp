#pragma once
// The one FFmpeg status check of the engine.
//
// Every FFmpeg call whose status we inspect hands the status and a short label naming the step to
// av_check. A status of 0 or more is success; a negative one becomes an error whose message is
// "<step>: <status> (<FFmpeg's text for the status>)", for example
// "read_frame: -11 (Resource temporarily unavailable)". The error has no causes.
//
// Thread-safety: holds no state; may be called from any thread.

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace skylume {

// Success for status >= 0; otherwise the error described above.
[[nodiscard]] platform::Result<void> av_check(int status, std::string_view step);

// FFmpeg's text for a status: av_strerror into a zero-filled 256-byte buffer, taken up to the first
// zero byte, invalid UTF-8 sequences replaced by U+FFFD. av_strerror's own return value is ignored
// (for an unknown code it still writes a generic text). kNotRegularFile (local_input.hpp) reads
// "not a regular file".
std::string av_error_text(int status);

// Replaces each invalid UTF-8 sequence of `bytes` by U+FFFD (the "maximal subpart" rule: one
// replacement per maximal prefix of a valid sequence, or per lone bad byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace skylume
