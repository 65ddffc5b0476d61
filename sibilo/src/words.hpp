#pragma once
// Grouping of recogniser tokens into timed words, and the check that the DTW token times are real.
//
// The input is a plain copy of what whisper.cpp reports for one request, so that the rules can be
// exercised on token tables without a model.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "time_map.hpp"

namespace sibilo {

struct TokenInfo {
  int32_t id;
  float p;        // token probability
  int64_t t0;     // heuristic time, centiseconds on the recogniser's input
  int64_t t_dtw;  // DTW-aligned time, centiseconds; -1 when not computed
};

struct SegmentInfo {
  int64_t t0;     // centiseconds on the recogniser's input
  int64_t t1;
  std::string text;
  std::vector<TokenInfo> tokens;
};

struct Word {
  double start;        // seconds: DTW time of the token before the word (its anchor for the first word)
  double end;          // seconds: DTW time of the word's last token
  double anchor;       // seconds: DTW time of the word's first token
  double probability;  // mean token probability
  std::string word;    // text without its leading blank
};

struct Segment {
  double t0;  // seconds on the uploaded audio
  double t1;
  std::string text;  // unchanged, leading blank kept
  std::vector<Word> words;
};

// Whether the DTW times look computed: none is -1, they never go backwards, and they are not all
// equal to the heuristic times. The first failure's reason is kept.
struct Guardrail {
  bool pass = true;
  std::string reason;
  int32_t non_special_tokens = 0;
  int64_t abs_diff_sum = 0;  // sum of |t_dtw - t0|, centiseconds
  int64_t previous_dtw = 0;
};

struct Grouping {
  std::vector<Segment> segments;
  Guardrail guardrail;
};

// Groups every segment's non-special tokens (id below `eot`) into words: a token whose text begins
// with a blank (or the first token of a segment) opens a word, any other token extends it. Times go
// through `remap_to_source_seconds` with `chunks`, then are kept within 0 to `audio_end` (the
// upload's length in seconds: the recogniser reads its input padded with silence, and may place a
// segment's end, or a word, in that padding). `vocabulary[id]` is a token's text (ids outside it
// have empty text). All tokens are processed even when the guardrail fails.
Grouping group_words(std::span<const SegmentInfo> segments, std::span<const std::string> vocabulary,
                     int32_t eot, std::span<const SpeechChunk> chunks,
                     double audio_end = std::numeric_limits<double>::infinity());

// "§4.1 guardrail: PASS (non_special_tokens=N, Σ|t_dtw-t0|=S[, reason])"
std::string guardrail_log_message(const Guardrail& guardrail);

}  // namespace sibilo
