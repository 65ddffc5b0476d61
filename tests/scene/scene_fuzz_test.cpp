// A mutation fuzzer over parse_scene_json, seeded with the test scenes. Deterministic and bounded
// by default; SKYLUME_FUZZ_ITERATIONS raises the count for longer runs (sanitizer or fuzz passes).
// Every mutated text must either read, and then read the same way again and copy equal, or fail
// with an error whose position lies inside the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compositor/src/scene/scene.hpp"
#include "tests/scene/scene_data.hpp"

using namespace skylume;

namespace {


// Checks the " at line L column C" suffix against the text the error came from.
::testing::AssertionResult positioned_inside(const std::string& error, const std::string& text) {
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no position: " << error;
  std::size_t line = 0, column = 0;
  if (std::sscanf(error.c_str() + at, " at line %zu column %zu", &line, &column) != 2)
    return ::testing::AssertionFailure() << "bad position: " << error;
  // Lines of the text: the position's line must exist and the column must not pass its end.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    start = text.find('\n', start);
    if (start == std::string::npos) return ::testing::AssertionFailure() << "line past end: " << error;
    ++start;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string::npos) end = text.size();
  if (line == 0 || column > end - start + 1)
    return ::testing::AssertionFailure() << "column past line end: " << error;
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(SceneFuzz, MutatedSeedsReadOrFailCleanly) {
  std::size_t iterations = 20000;
  if (const char* env = std::getenv("SKYLUME_FUZZ_ITERATIONS")) iterations = std::strtoull(env, nullptr, 10);

  const std::vector<std::string> seeds = {read_scene_data("full_object.json"), read_scene_data("full_array.json"),
                                          read_scene_data("minimal.json")};
  const std::vector<std::string> tokens = {
      "[", "]", "{", "}", ",", ":", "\"", "null", "true", "false", "0", "-1", "1.5", "1e400", "-0",
      "18446744073709551616", "\"kind\"", "\"color\"", "\"gradient\"", "\"image\"", "{\"a\":null}",
      "\"\\u\"", "\"\\ud800\"", "\\", "\r", "\n", "\t", " ", "\xC3\xA9", "\xFF", std::string(1, '\0'),
      std::string(200, '['), std::string(200, ']'), "\"clips\"", "\"output\"", "\"blur\"", "{}", "[]"};

  std::mt19937_64 rng(20261214);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  std::size_t read = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    std::string text = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t p = pick(text.size() + 1);
      switch (pick(5)) {
        case 0: text.insert(p, tokens[pick(tokens.size())]); break;
        case 1: if (p < text.size()) text[p] = tokens[pick(tokens.size())][0]; break;
        case 2: text.erase(p, 1 + pick(16)); break;
        case 3: {  // splice a piece of another seed
          const std::string& other = seeds[pick(seeds.size())];
          const std::size_t q = pick(other.size());
          text.insert(p, other.substr(q, 1 + pick(64)));
          break;
        }
        default: text.resize(p); break;
      }
    }
    auto r = parse_scene_json(text);
    if (!r) {
      ASSERT_TRUE(positioned_inside(r.error().text(), text)) << "input: " << text;
      continue;
    }
    ++read;
    auto again = parse_scene_json(text);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(dump_scene(*again), dump_scene(*r));
    ASSERT_EQ(dump_scene(clone_scene(*r)), dump_scene(*r));
    Scene narrowed = scene_for_clip(*r, pick(3), 0, 10);
    ASSERT_EQ(dump_scene(*r), dump_scene(*again));  // narrowing left its source alone
    (void)narrowed;
  }
  // The mutations must not all be fatal, or the fuzzer tests nothing past the first bytes.
  EXPECT_GT(read, iterations / 100);
}
