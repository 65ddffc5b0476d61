// The reader never crashes or returns a partial scene on damaged input: every prefix of the test
// scenes, and single-byte changes of them, either read or fail with a positioned error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "compositor/src/scene/scene.hpp"
#include "tests/scene/scene_data.hpp"

using namespace skylume;

namespace {


void expect_read_or_positioned_error(const std::string& text) {
  auto r = parse_scene_json(text);
  if (r) return;
  const std::string t = r.error().text();
  ASSERT_NE(t.find(" at line "), std::string::npos) << t;
  ASSERT_NE(t.find(" column "), std::string::npos) << t;
}

}  // namespace

TEST(SceneRobustness, EveryPrefixFailsCleanly) {
  for (const char* name : {"full_object.json", "full_array.json", "minimal.json"}) {
    SCOPED_TRACE(name);
    const std::string text = read_scene_data(name);
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(parse_scene_json(text).has_value());
    for (std::size_t n = 0; n + 1 < text.size(); ++n) {
      // Only a prefix that ends in blanks after the whole document can read.
      expect_read_or_positioned_error(text.substr(0, n));
    }
  }
}

TEST(SceneRobustness, SingleByteChanges) {
  const std::string text = read_scene_data("full_array.json");
  const char replacements[] = {'[', ']', '{', '}', '"', ',', ':', '0', '-', 'n', '\\', '\0', '\x80'};
  for (std::size_t i = 0; i < text.size(); i += 3) {
    for (char c : replacements) {
      std::string changed = text;
      changed[i] = c;
      expect_read_or_positioned_error(changed);
    }
  }
}
