#pragma once
// Sculpted cursor themes: a sprite's "sculpt" text ("<theme>/<shape>") read into the style index
// and shape parameters that the sculpted cursor layer draws with.
//
// Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace skylume {

// Theme numbers: 0 "studio-ink", 1 "prism-glow", 2 "pop-coral", 3 "pixel-candy", 4 "star-sprout";
// shapes "arrow" and "pointer".
struct SculptTheme {
  std::uint32_t index = 0;  // theme x 2 + 1 for "arrow", + 2 for "pointer" (1 to 10)
  // s0, 1.0, s1, s2, s3, s4, s5: read by the cursor drawing as aspect (s0, 1), hotspot (s1, s2),
  // top s3 and shape pair (s4, s5).
  std::array<float, 7> record{};
  std::uint32_t theme() const { return (index - 1) / 2; }
  bool operator==(const SculptTheme&) const = default;
};

// The theme of a text: exactly one theme name, "/", exactly "arrow" or "pointer"; anything else
// (other letter case, spaces, a second "/") gives none.
std::optional<SculptTheme> sculpt_theme(std::string_view text);

// Whether the text names the "prism-glow" theme (either shape).
bool sculpt_is_prism(std::string_view text);

}  // namespace skylume
