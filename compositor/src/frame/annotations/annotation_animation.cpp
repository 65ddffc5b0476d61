// Entrance animations of text annotations.

#include "compositor/src/frame/annotations/annotation_animation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace skylume {
namespace {

float saturate(float x) { return std::clamp(x, 0.0f, 1.0f); }

}  // namespace

AnnotationAnimation annotation_animation(std::optional<std::string_view> name, float elapsed_ms,
                                         float duration_ms) {
  const std::string_view n = name.value_or("none");
  const float duration = std::max(duration_ms, 0.0f);
  const float elapsed = std::max(elapsed_ms, 0.0f);
  const float k = std::min(duration / 1000.0f, 1.0f);
  const float f = 700.0f * k > 0.0f ? saturate(elapsed / (700.0f * k)) : 1.0f;
  const float q = 300.0f * k > 0.0f ? saturate((duration - elapsed_ms) / (300.0f * k)) : 1.0f;
  float g = std::min(f, q);
  if (n == "pulse") g = std::min(elapsed / 700.0f, 1.0f);
  const float h = saturate(g);
  const float e = 1.0f - (1.0f - h) * (1.0f - h) * (1.0f - h);

  AnnotationAnimation a;
  if (n == "fade") {
    a.opacity = e;
  } else if (n == "rise") {
    a.opacity = e;
    a.dy = 18.0f * (1.0f - e);
  } else if (n == "pop") {
    a.opacity = e;
    const float m = h - 1.0f;
    a.scale = std::max(1.0f + 2.70158f * m * m * m + 1.70158f * m * m, 0.72f);
  } else if (n == "slide-left") {
    a.opacity = e;
    a.dx = -28.0f * (1.0f - e);
  } else if (n == "typewriter") {
    a.reveal = g;
  } else if (n == "pulse") {
    a.scale = 1.0f + 0.06f * std::sin(std::numbers::pi_v<float> * g);
  }
  return a;
}

}  // namespace skylume
