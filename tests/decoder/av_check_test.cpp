#include "compositor/src/media/av_check.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

namespace {

using skylume::av_check;

TEST(AvCheck, NonNegativeStatusIsSuccess) {
  EXPECT_TRUE(av_check(0, "open_input").has_value());
  EXPECT_TRUE(av_check(1, "open_input").has_value());
  EXPECT_TRUE(av_check(12345, "open_input").has_value());
}

TEST(AvCheck, NegativeStatusTexts) {
  struct Case {
    int status;
    const char* step;
    const char* text;
  };
  const Case cases[] = {
      {-11, "receive_frame", "receive_frame: -11 (Resource temporarily unavailable)"},
      {AVERROR(EAGAIN), "aac receive_packet",
       "aac receive_packet: -11 (Resource temporarily unavailable)"},
      {AVERROR_EOF, "read_frame", "read_frame: -541478725 (End of file)"},
      {AVERROR(ENOENT), "open_input", "open_input: -2 (No such file or directory)"},
      {AVERROR_INVALIDDATA, "send_packet",
       "send_packet: -1094995529 (Invalid data found when processing input)"},
      {-1, "seek_to", "seek_to: -1 (Operation not permitted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = av_check(c.status, c.step);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(r.error().causes().empty());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(AvCheck, UnknownStatusStillHasFfmpegText) {
  // av_strerror reports failure for an unknown code but still writes a text; that text is used.
  auto r = av_check(-123456789, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("x: -123456789 (", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().back(), ')');
  EXPECT_GT(r.error().message().size(), std::string("x: -123456789 ()").size());
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                                // truncated at the end
      {"\xC3(", R + "("},                          // bad continuation
      {"\xE2\x86", R},                             // truncated 3-byte sequence is one replacement
      {"\xE2\x86x", R + "x"},
      {"\xC0\xAF", R + R},                         // overlong: both bytes invalid
      {"\xED\xA0\x80", R + R + R},                 // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
      {"\x80\x80", R + R},                         // lone continuation bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(skylume::utf8_lossy(c.in), c.out);
  }
}

}  // namespace
