#include "words.hpp"

#include <algorithm>
#include <optional>

namespace sibilo {

namespace {

struct WordAccumulator {
  double start = 0.0;
  double end = 0.0;
  double anchor = 0.0;
  double probability_sum = 0.0;
  int32_t count = 0;
  std::string text;

  Word close() const {
    return Word{start, end, anchor, probability_sum / std::max(count, 1), text};
  }
};

void fail(Guardrail& guardrail, const char* reason) {
  if (guardrail.reason.empty()) guardrail.reason = reason;
  guardrail.pass = false;
}

}  // namespace

Grouping group_words(std::span<const SegmentInfo> segments, std::span<const std::string> vocabulary,
                     int32_t eot, std::span<const SpeechChunk> chunks, double audio_end) {
  const auto seconds = [&](int64_t t) { return std::clamp(remap_to_source_seconds(t, chunks), 0.0, audio_end); };
  Grouping out;
  Guardrail& guard = out.guardrail;
  static const std::string no_text;
  double prev_time = -1.0;  // carries across segments

  for (const SegmentInfo& info : segments) {
    Segment segment{seconds(info.t0), seconds(info.t1), info.text, {}};
    std::optional<WordAccumulator> open;
    for (const TokenInfo& token : info.tokens) {
      if (token.id >= eot) continue;  // special tokens (end of text, timestamps, ...)
      const std::string& text =
          token.id >= 0 && static_cast<size_t>(token.id) < vocabulary.size() ? vocabulary[token.id] : no_text;

      if (token.t_dtw == -1) fail(guard, "token t_dtw == -1 (DTW not computed)");
      guard.abs_diff_sum += token.t_dtw >= token.t0 ? token.t_dtw - token.t0 : token.t0 - token.t_dtw;
      if (guard.non_special_tokens > 0 && token.t_dtw < guard.previous_dtw) fail(guard, "non-monotonic t_dtw");
      guard.previous_dtw = token.t_dtw;
      ++guard.non_special_tokens;

      const double a = seconds(std::max<int64_t>(token.t_dtw, 0));
      if (!open || (!text.empty() && text.front() == ' ')) {
        if (open) segment.words.push_back(open->close());
        open.emplace();
        open->start = prev_time >= 0.0 ? prev_time : a;
        open->anchor = a;
        open->text = !text.empty() && text.front() == ' ' ? text.substr(1) : text;
      } else {
        open->text += text;
      }
      open->end = a;
      open->probability_sum += token.p;
      open->count += 1;
      prev_time = a;
    }
    if (open) segment.words.push_back(open->close());
    out.segments.push_back(std::move(segment));
  }

  if (guard.non_special_tokens > 0 && guard.abs_diff_sum == 0) {
    fail(guard, "\xCE\xA3|t_dtw \xE2\x88\x92 t0| == 0 (DTW identical to heuristic)");
  }
  return out;
}

std::string guardrail_log_message(const Guardrail& guardrail) {
  std::string message = "\xC2\xA7" "4.1 guardrail: ";
  message += guardrail.pass ? "PASS" : "FAIL";
  message += " (non_special_tokens=" + std::to_string(guardrail.non_special_tokens);
  message += ", \xCE\xA3|t_dtw-t0|=" + std::to_string(guardrail.abs_diff_sum);
  if (!guardrail.reason.empty()) message += ", " + guardrail.reason;
  message += ")";
  return message;
}

}  // namespace sibilo
