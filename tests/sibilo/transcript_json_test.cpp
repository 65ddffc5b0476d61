// JSON bodies: escaping, the transcript's exact text, number forms and invalid UTF-8.

#include "transcript_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sibilo {
namespace {

TEST(SibiloJson, Escape) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"plain", "plain"},
      {"tab\there", "tab\\there"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x7f caf\xC3\xA9 \xCE\xA3 \xFF", "\x7f caf\xC3\xA9 \xCE\xA3 \xFF"},  // copied, even invalid UTF-8
  };
  for (const auto& [in, out] : table) EXPECT_EQ(json_escape(in), out);
}

TEST(SibiloJson, FixedBodies) {
  EXPECT_EQ(status_body(true), R"({"status":"ok","vad":true})");
  EXPECT_EQ(status_body(false), R"({"status":"ok","vad":false})");
  EXPECT_EQ(error_body("missing 'file' form field"), R"({"error":"missing 'file' form field"})");
}

TEST(SibiloJson, TranscriptText) {
  const std::vector<Segment> segments = {
      {0.0, 1.0, " Hello, world",
       {{0.5, 0.62, 0.5, 0.75, "Hello,"}, {0.62, 0.78, 0.78, 1.0, "world"}}},
      {2.0, 1e15, " caf\xC3\xA9", {}},
  };
  const Timing timing{11.0, 0.0001, 1e-05};
  EXPECT_EQ(dump_compact(transcript_object("whispercpp-cpu", "en", segments, std::nullopt, timing)),
            R"({"backend":"whispercpp-cpu","detected_language":"en","language":"en","segments":[)"
            R"({"end":1.0,"id":0,"start":0.0,"text":" Hello, world","words":[)"
            R"({"anchor":0.5,"end":0.62,"probability":0.75,"start":0.5,"word":"Hello,"},)"
            R"({"anchor":0.78,"end":0.78,"probability":1.0,"start":0.62,"word":"world"}]},)"
            R"({"end":1e+15,"id":1,"start":2.0,"text":" caf)" "\xC3\xA9" R"(","words":[]}],)"
            R"("timing":{"audio_s":11.0,"elapsed_s":0.0001,"rtf":1e-05}})");

  // With a VAD model the "speech" list is present, empty or not; NaN is written as null.
  const std::vector<SpeechSpan> speech = {{0.32, 2.27}};
  EXPECT_EQ(dump_compact(transcript_object("b", "auto", {}, speech, {0.0, std::nan(""), 0.0})),
            R"({"backend":"b","detected_language":"auto","language":"auto","segments":[],)"
            R"("speech":[{"end":2.27,"start":0.32}],"timing":{"audio_s":0.0,"elapsed_s":null,"rtf":0.0}})");
  EXPECT_EQ(dump_compact(transcript_object("b", "en", {}, std::vector<SpeechSpan>{}, {0.0, 0.0, 0.0})),
            R"({"backend":"b","detected_language":"en","language":"en","segments":[],"speech":[],)"
            R"("timing":{"audio_s":0.0,"elapsed_s":0.0,"rtf":0.0}})");
}

TEST(SibiloJson, InvalidUtf8Throws) {
  const std::vector<Segment> segments = {{0.0, 1.0, " \xE2\x82", {}}};
  try {
    dump_compact(transcript_object("b", "en", segments, std::nullopt, {1.0, 1.0, 1.0}));
    FAIL() << "no exception";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_EQ(e.id, 316);
  }
}

TEST(SibiloJson, Timing) {
  const Timing t = make_timing(500'000'000, 32000);
  EXPECT_EQ(t.audio_s, 2.0);
  EXPECT_EQ(t.elapsed_s, 0.5);
  EXPECT_EQ(t.rtf, 0.25);
  const Timing none = make_timing(123, 0);
  EXPECT_EQ(none.audio_s, 0.0);
  EXPECT_EQ(none.rtf, 0.0);
}

}  // namespace
}  // namespace sibilo
