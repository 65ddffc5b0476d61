#include "compositor/src/frame/cursor/sculpt.hpp"

namespace skylume {
namespace {

constexpr std::string_view kThemes[5] = {"studio-ink", "prism-glow", "pop-coral", "pixel-candy",
                                         "star-sprout"};

// Top c, bottom d and bevel b of a modelled theme, by theme and shape (prism-glow unused).
struct Profile {
  float c, d, b;
};
constexpr Profile kProfiles[5][2] = {
    {{0.6f, -0.08f, 0.0255f}, {0.6f, -0.36f, 0.0255f}},
    {{0, 0, 0}, {0, 0, 0}},
    {{0.6f, -0.35f, 0.051f}, {0.62f, -0.38f, 0.034f}},
    {{0.72f, -0.03f, 0.0255f}, {0.72f, -0.345f, 0.0255f}},
    {{0.87f, -0.08f, 0.0255f}, {0.56f, -0.33f, 0.0255f}},
};

constexpr std::array<float, 6> kPrism[2] = {
    {0.63089f, 0.022658f, 0.064647f, 0.0625f, 0.115951f, 0.042945f},
    {0.797658f, 0.343388f, 0.063582f, 0.0625f, 0.0822f, 0.043263f},
};

}  // namespace

std::optional<SculptTheme> sculpt_theme(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, slash), shape_name = text.substr(slash + 1);
  int theme = -1;
  for (int i = 0; i < 5; ++i) {
    if (name == kThemes[i]) theme = i;
  }
  const int shape = shape_name == "arrow" ? 0 : shape_name == "pointer" ? 1 : -1;
  if (theme < 0 || shape < 0) return std::nullopt;

  std::array<float, 6> s{};
  if (theme == 1) {
    s = kPrism[shape];
  } else {
    const Profile p = kProfiles[theme][shape];
    s[0] = 0.85f * (p.c - p.d);
    s[1] = -0.85f * p.d / s[0];
    s[2] = p.b;
    s[3] = p.b;
    s[4] = shape == 0 ? 0.0935f : 0.18275f;
    s[5] = shape == 0 ? 0.1275f : 0.11475f;
  }
  SculptTheme out;
  out.index = std::uint32_t(theme * 2 + 1 + shape);
  out.record = {s[0], 1.0f, s[1], s[2], s[3], s[4], s[5]};
  return out;
}

bool sculpt_is_prism(std::string_view text) {
  const auto theme = sculpt_theme(text);
  return theme && theme->theme() == 1;
}

}  // namespace skylume
