// The generic reader accepts exactly the texts nlohmann-json accepts, within the nesting limit.
// Inputs: hand-picked edge cases, generated documents and many mutations of them (fixed seed).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace {

namespace json = platform::json;

// Returns an empty string when both agree, else a description of the disagreement.
std::string compare(const std::string& text) {
  // nlohmann-json skips a leading byte-order mark and takes a NUL byte for the end of the input;
  // this reader takes the text as it stands.
  if (text.rfind("\xef\xbb\xbf", 0) == 0 || text.find('\0') != std::string::npos) return "";
  json::Value v;
  json::Error err;
  bool ours = json::parse_value(text, v, err);
  if (!ours && err.message() == "recursion limit exceeded") return "";
  bool theirs = nlohmann::json::accept(text);
  if (ours == theirs) return "";
  return std::string(ours ? "accepted" : "rejected (" + err.text() + ")") + " but nlohmann-json " +
         (theirs ? "accepts" : "rejects");
}

class Generator {
public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  std::string mutate(std::string s) {
    static const std::string alphabet =
        "{}[]\":,\\/ \t\n\r0123456789-+.eEtrufalsn\x01\x1f\x7f\x80\xbf\xc3\xa9\xed\xa0\xf0\x9f\xf4\x90uUdDbB";
    int edits = 1 + pick(3);
    for (int i = 0; i < edits; ++i) {
      std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(s.size()) + 1));
      switch (pick(4)) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1: s.insert(at, 1, alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))]); break;
        case 2:
          if (at < s.size()) s[at] = alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
          break;
        default: s.resize(at); break;
      }
    }
    return s;
  }

private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  void space(std::string& out) {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    out += spaces[pick(8)];
  }

  void string(std::string& out) {
    static const char* pieces[] = {"a", "key", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\uD83D\\uDE00", "\xc3\xa9",
                                   "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\b\\f\\r\\t", "\\u0000", " ", "kind"};
    out += '"';
    for (int n = pick(4); n > 0; --n) out += pieces[pick(15)];
    out += '"';
  }

  void number(std::string& out) {
    static const char* numbers[] = {"0", "-0", "1", "-1", "12.5", "1e3", "1E+3", "-2.5e-3", "0.0001",
                                    "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                    "-9223372036854775809", "1.7976931348623157e308", "4.9e-324", "1e-400",
                                    "123456789012345678901234567890"};
    out += numbers[pick(17)];
  }

  void value(std::string& out, int depth) {
    space(out);
    int kind = depth > 6 ? pick(4) : pick(7);
    switch (kind) {
      case 0: out += pick(2) ? "true" : "false"; break;
      case 1: number(out); break;
      case 2: string(out); break;
      case 3: out += "null"; break;
      case 4:
      case 5: {
        out += '[';
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          string(out);
          space(out);
          out += ':';
          value(out, depth + 1);
        }
        space(out);
        out += '}';
      }
    }
    space(out);
  }

  std::mt19937 rng_;
};

TEST(JsonDifferential, EdgeCases) {
  const std::vector<std::string> cases = {
      "", " ", "null", "nul", "nulll", "true", "tru", "false", "0", "-", "-0", "01", "-01", "1.", ".5", "1.e3",
      "1e", "1e+", "1e-5", "+1", "0x10", "1e400", "-1e400", "1e-400", "1.8e308", "Infinity", "NaN", "\"",
      "\"\\\"", "\"\\u\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"\\x\"", "\"\\'\"", "\"a\tb\"", "\"\x7f\"", "\"\xc3\"", "\"\xc0\x80\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\xc3\xa9", "[", "[1", "[1,", "[1,]",
      "[,1]", "[1 2]", "[]]", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,}", "{,}", "{1:2}", "{\"a\" 1}",
      "{\"a\":1 \"b\":2}", "{}}", "[] x", "1 2", "\f1", "\v1", "\x00", "1\x00", "[\"\\u0000\"]", "{\"\":\"\"}",
      "[[[[[[]]]]]]", "{\"a\":{\"a\":{\"a\":[]}}}", "\"\xe2\x80\xa8\"",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(compare(c), "");
  }
}

TEST(JsonDifferential, GeneratedAndMutated) {
  Generator gen(20261214);
  int disagreements = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string doc = gen.document();
    std::string problem = compare(doc);
    if (!problem.empty() && ++disagreements <= 10) ADD_FAILURE() << doc << ": " << problem;
    for (int m = 0; m < 5; ++m) {
      std::string mutated = gen.mutate(doc);
      problem = compare(mutated);
      if (!problem.empty() && ++disagreements <= 10) ADD_FAILURE() << mutated << ": " << problem;
    }
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
