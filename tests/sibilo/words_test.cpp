// Word grouping over token tables, and the DTW guardrail.

#include "words.hpp"

#include <gtest/gtest.h>

namespace sibilo {
namespace {

const std::vector<std::string> kVocabulary = {" ", " Hello", ",", " world", "ab", ""};
constexpr int32_t kEot = 100;

TokenInfo token(int32_t id, int64_t t0, int64_t t_dtw, float p = 1.0f) { return {id, p, t0, t_dtw}; }

TEST(SibiloWords, HelloCommaWorld) {
  const std::vector<SegmentInfo> segments = {
      {0, 100, " Hello, world",
       {token(kEot + 8, 0, 0), token(1, 0, 50, 0.875f), token(2, 10, 62, 0.625f), token(kEot + 60, 0, 0),
        token(3, 20, 78, 0.5f), token(kEot, 100, 100)}}};
  const Grouping g = group_words(segments, kVocabulary, kEot, {});
  ASSERT_EQ(g.segments.size(), 1u);
  const Segment& s = g.segments[0];
  EXPECT_EQ(s.t0, 0.0);
  EXPECT_EQ(s.t1, 1.0);
  EXPECT_EQ(s.text, " Hello, world");
  ASSERT_EQ(s.words.size(), 2u);
  EXPECT_EQ(s.words[0].word, "Hello,");
  EXPECT_EQ(s.words[0].start, 0.5);  // first word of the transcript: its own anchor
  EXPECT_EQ(s.words[0].anchor, 0.5);
  EXPECT_EQ(s.words[0].end, 0.62);
  EXPECT_EQ(s.words[0].probability, 0.75);
  EXPECT_EQ(s.words[1].word, "world");
  EXPECT_EQ(s.words[1].start, 0.62);  // the comma's DTW time
  EXPECT_EQ(s.words[1].anchor, 0.78);
  EXPECT_EQ(s.words[1].end, 0.78);
  EXPECT_EQ(s.words[1].probability, 0.5);
  EXPECT_TRUE(g.guardrail.pass);
  EXPECT_EQ(g.guardrail.non_special_tokens, 3);
  EXPECT_EQ(g.guardrail.abs_diff_sum, 50 + 52 + 58);
  EXPECT_EQ(guardrail_log_message(g.guardrail),
            "\xC2\xA7" "4.1 guardrail: PASS (non_special_tokens=3, \xCE\xA3|t_dtw-t0|=160)");
}

TEST(SibiloWords, WordsAcrossSegments) {
  // A segment always opens a new word, even without a leading blank, and the previous token's time
  // carries over. Unknown ids have empty text; a segment without tokens keeps no words.
  const std::vector<SegmentInfo> segments = {
      {0, 100, " Hello", {token(1, 0, 40)}},
      {100, 200, "ab", {token(4, 110, 120), token(99, 115, 130), token(2, 118, 140)}},
      {200, 300, "", {}},
      {300, 400, " world", {token(0, 300, 310), token(3, 305, 320)}},
  };
  const Grouping g = group_words(segments, kVocabulary, kEot, {});
  ASSERT_EQ(g.segments.size(), 4u);
  ASSERT_EQ(g.segments[1].words.size(), 1u);
  EXPECT_EQ(g.segments[1].words[0].word, "ab,");
  EXPECT_EQ(g.segments[1].words[0].start, 0.4);
  EXPECT_EQ(g.segments[1].words[0].anchor, 1.2);
  EXPECT_EQ(g.segments[1].words[0].end, 1.4);
  EXPECT_TRUE(g.segments[2].words.empty());
  // A lone blank token makes a word with empty text; the next blank token starts another.
  ASSERT_EQ(g.segments[3].words.size(), 2u);
  EXPECT_EQ(g.segments[3].words[0].word, "");
  EXPECT_EQ(g.segments[3].words[0].start, 1.4);
  EXPECT_EQ(g.segments[3].words[1].word, "world");
  EXPECT_EQ(g.segments[3].words[1].start, 3.1);
  EXPECT_TRUE(g.guardrail.pass);
}

TEST(SibiloWords, TimesGoThroughTheChunkMap) {
  const std::vector<SpeechChunk> chunks = {{0, 16000, 17600}, {19200, 80000, 17600}};
  const std::vector<SegmentInfo> segments = {{0, 230, " Hello", {token(1, 0, 180)}}};
  const Grouping g = group_words(segments, kVocabulary, kEot, chunks);
  EXPECT_EQ(g.segments[0].t0, 1.0);
  EXPECT_EQ(g.segments[0].t1, 6.1);
  EXPECT_DOUBLE_EQ(g.segments[0].words[0].anchor, 5.6);
}

TEST(SibiloWords, TimesStayWithinTheUpload) {
  // A 0.7 s upload heard with 30 s of padding: the segment ends, and the last word lies, past it.
  const std::vector<SegmentInfo> segments = {
      {0, 3000, " Hello, world", {token(1, 0, 50), token(2, 10, 62), token(3, 80, 2900)}},
      {3000, 3100, " world", {token(3, 3000, 3050)}},
  };
  const Grouping g = group_words(segments, kVocabulary, kEot, {}, 0.7);
  ASSERT_EQ(g.segments.size(), 2u);
  EXPECT_EQ(g.segments[0].t0, 0.0);
  EXPECT_EQ(g.segments[0].t1, 0.7);
  ASSERT_EQ(g.segments[0].words.size(), 2u);
  EXPECT_EQ(g.segments[0].words[0].end, 0.62);  // within the upload: unchanged
  EXPECT_EQ(g.segments[0].words[1].start, 0.62);
  EXPECT_EQ(g.segments[0].words[1].anchor, 0.7);
  EXPECT_EQ(g.segments[0].words[1].end, 0.7);
  EXPECT_EQ(g.segments[1].t0, 0.7);
  EXPECT_EQ(g.segments[1].t1, 0.7);
  EXPECT_EQ(g.segments[1].words[0].start, 0.7);
  EXPECT_TRUE(g.guardrail.pass);  // the check looks at the recogniser's own times
  EXPECT_EQ(g.guardrail.abs_diff_sum, 50 + 52 + 2820 + 50);
}

TEST(SibiloWords, Guardrail) {
  struct Case {
    const char* name;
    std::vector<TokenInfo> tokens;
    bool pass;
    std::string reason;
  };
  const std::vector<Case> table = {
      {"no tokens", {}, true, ""},
      {"only special tokens", {token(kEot, 0, 0), token(kEot + 1, 5, 5)}, true, ""},
      {"dtw not computed", {token(1, 0, 20), token(3, 10, -1)}, false, "token t_dtw == -1 (DTW not computed)"},
      {"backwards", {token(1, 0, 50), token(3, 10, 40)}, false, "non-monotonic t_dtw"},
      {"equal times are monotonic", {token(1, 0, 50), token(3, 10, 50)}, true, ""},
      {"identical to heuristic", {token(1, 10, 10), token(3, 20, 20)}, false,
       "\xCE\xA3|t_dtw \xE2\x88\x92 t0| == 0 (DTW identical to heuristic)"},
      {"first reason stays", {token(1, 0, 30), token(3, 10, 20), token(2, 20, -1)}, false, "non-monotonic t_dtw"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const std::vector<SegmentInfo> segments = {{0, 100, "x", c.tokens}};
    const Grouping g = group_words(segments, kVocabulary, kEot, {});
    EXPECT_EQ(g.guardrail.pass, c.pass);
    EXPECT_EQ(g.guardrail.reason, c.reason);
  }

  // Every token is still grouped when the guardrail fails; a -1 time is taken as 0.
  const std::vector<SegmentInfo> segments = {{0, 100, " Hello world", {token(1, 0, -1), token(3, 10, 20)}}};
  const Grouping g = group_words(segments, kVocabulary, kEot, {});
  ASSERT_EQ(g.segments[0].words.size(), 2u);
  EXPECT_EQ(g.segments[0].words[0].anchor, 0.0);
  EXPECT_EQ(guardrail_log_message(g.guardrail),
            "\xC2\xA7" "4.1 guardrail: FAIL (non_special_tokens=2, \xCE\xA3|t_dtw-t0|=11, "
            "token t_dtw == -1 (DTW not computed))");
}

}  // namespace
}  // namespace sibilo
