#include "transcript_json.hpp"

#include <cstdio>

namespace sibilo {

Timing make_timing(int64_t elapsed_ns, size_t uploaded_samples) {
  Timing timing;
  timing.elapsed_s = static_cast<double>(elapsed_ns) / 1e9;
  timing.audio_s = static_cast<double>(uploaded_samples) / 16000.0;
  timing.rtf = timing.audio_s > 0.0 ? timing.elapsed_s / timing.audio_s : 0.0;
  return timing;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(byte));
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

nlohmann::json transcript_object(std::string_view backend, std::string_view language,
                                 std::span<const Segment> segments,
                                 const std::optional<std::vector<SpeechSpan>>& speech, const Timing& timing) {
  nlohmann::json segment_array = nlohmann::json::array();
  for (size_t id = 0; id < segments.size(); ++id) {
    const Segment& segment = segments[id];
    nlohmann::json words = nlohmann::json::array();
    for (const Word& word : segment.words) {
      words.push_back({{"anchor", word.anchor},
                       {"end", word.end},
                       {"probability", word.probability},
                       {"start", word.start},
                       {"word", word.word}});
    }
    segment_array.push_back({{"end", segment.t1},
                             {"id", id},
                             {"start", segment.t0},
                             {"text", segment.text},
                             {"words", std::move(words)}});
  }

  nlohmann::json body = nlohmann::json::object();
  body["backend"] = backend;
  body["detected_language"] = language;
  body["language"] = language;
  body["segments"] = std::move(segment_array);
  if (speech) {
    nlohmann::json spans = nlohmann::json::array();
    for (const SpeechSpan& span : *speech) spans.push_back({{"end", span.end}, {"start", span.start}});
    body["speech"] = std::move(spans);
  }
  body["timing"] = {{"audio_s", timing.audio_s}, {"elapsed_s", timing.elapsed_s}, {"rtf", timing.rtf}};
  return body;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string status_body(bool vad_loaded) {
  return dump_compact(nlohmann::json{{"status", "ok"}, {"vad", vad_loaded}});
}

std::string error_body(std::string_view text) {
  std::string body = "{\"error\":\"";
  body += text;
  body += "\"}";
  return body;
}

}  // namespace sibilo
