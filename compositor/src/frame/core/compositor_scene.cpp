// The scene slot and the nine compositing configurations.

#include "compositor/src/frame/core/compositor.hpp"

namespace skylume {

void Compositor::replace_scene(std::optional<Scene> scene) { current_scene = std::move(scene); }

std::optional<Scene> Compositor::snapshot_scene() const {
  if (!current_scene) return std::nullopt;
  return clone_scene(*current_scene);
}

std::vector<FeatureConfig> feature_ladder() {
  struct Row {
    const char* id;
    const char* label;
    float blur;
    std::uint32_t taps;
    int flags;  // how many of the six flags are on, in field order
  };
  static constexpr Row kRows[] = {
      {"C0", "décode + encode, aucun composite", 0.0f, 1, 0},
      {"C1", "+ fond, layout, 2 sources (E1)", 0.0f, 1, 1},
      {"C2", "+ coins arrondis (E2)", 0.0f, 1, 2},
      {"C3", "+ ombres portées (E4)", 0.0f, 1, 3},
      {"C4", "+ fond flouté (E3)", 0.5f, 1, 3},
      {"C5", "+ zoom animé", 0.5f, 1, 4},
      {"C6", "+ animation de layout", 0.5f, 1, 5},
      {"C7", "+ curseur custom (bounce)", 0.5f, 1, 6},
      {"C8", "+ flou de mouvement (vélocité, 8 taps)", 0.5f, 8, 6},
  };
  std::vector<FeatureConfig> out;
  out.reserve(std::size(kRows));
  for (const Row& row : kRows) {
    FeatureConfig c;
    c.id = row.id;
    c.label = row.label;
    c.background_blur = row.blur;
    c.motion_blur_taps = row.taps;
    c.background_layout = row.flags >= 1;
    c.rounded_corners = row.flags >= 2;
    c.drop_shadows = row.flags >= 3;
    c.zoom_animation = row.flags >= 4;
    c.layout_animation = row.flags >= 5;
    c.custom_cursor = row.flags >= 6;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace skylume
