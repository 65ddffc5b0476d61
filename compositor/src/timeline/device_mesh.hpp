#pragma once
// The device body drawn around the screen for the laptop, phone and monitor frames.
//
// The body is a coarse 3-D outline (a box, plus a laptop's keyboard deck or a monitor's neck and
// foot) in units of the screen's reference size, seen through the same camera and tilt as the
// screen, so that the one shader layer of mode 17 that draws it covers the body's projected
// bounds. The window styles get no body.
//
// Thread-safety: pure, any thread.

#include <array>
#include <optional>
#include <vector>

#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/layer.hpp"

namespace skylume {

// The layer (mode 17) of the device body, or none when no body is drawn (no device style with a
// body, a degenerate screen, or a vertex at or behind the camera).
std::optional<Layer> device_frame_mesh(const ScreenPlacement& placement, float canvas_w,
                                       float canvas_h);

// The body's outline vertices (model units, before projection): 8 for a phone, 16 for a laptop,
// 24 for a monitor; empty when the placement has no body. Exposed for tests and tools.
std::vector<std::array<float, 3>> device_frame_vertices(const ScreenPlacement& placement,
                                                        float canvas_w, float canvas_h);

}  // namespace skylume
