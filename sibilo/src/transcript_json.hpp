#pragma once
// The JSON bodies of the server: the transcript, the status object and the fixed error bodies.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "time_map.hpp"
#include "words.hpp"

namespace sibilo {

struct Timing {
  double audio_s;    // uploaded samples / 16000
  double elapsed_s;  // recognition (with compaction), lock wait excluded
  double rtf;        // elapsed_s / audio_s, 0 without audio
};

Timing make_timing(int64_t elapsed_ns, size_t uploaded_samples);

// Escapes tab, line feed, carriage return, quotation mark and backslash as two characters and other
// bytes below 0x20 as \u00XX; every other byte (UTF-8 sequences included) is copied unchanged.
std::string json_escape(std::string_view text);

// Keys come out sorted (nlohmann's object type). `speech` is present only when a VAD model is loaded.
nlohmann::json transcript_object(std::string_view backend, std::string_view language,
                                 std::span<const Segment> segments,
                                 const std::optional<std::vector<SpeechSpan>>& speech, const Timing& timing);

// Compact form, non-ASCII kept as UTF-8. Text that is not valid UTF-8 throws nlohmann's type_error
// 316 (cpp-httplib turns an escaping exception into a 500 answer).
std::string dump_compact(const nlohmann::json& value);

// {"status":"ok","vad":true|false}
std::string status_body(bool vad_loaded);

// {"error":"<text>"}: `text` is written as given (callers escape what may need it).
std::string error_body(std::string_view text);

}  // namespace sibilo
