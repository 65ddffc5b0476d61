#pragma once
// The look settings that the preview views and the exports set, the settings an export takes from
// its scene, and the path comparison that decides whether a clip has a webcam recording of its own.
//
// Thread-safety: plain values and pure functions; any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace skylume {

struct Scene;

// The Compositor's own copy of the look settings, copied by render_frame at the start of every
// frame. The initialisers are the values a new Compositor starts with.
struct RenderParams {
  std::array<float, 4> background{0.1f, 0.11f, 0.14f, 1.0f};  // straight RGBA
  float shadow = 1.0f;
  float roundness = 1.0f;
  float padding = 0.0f;
  float webcamSize = 1.0f;
  std::uint32_t webcamShape = 3;     // webcam_shape_code: 0 rectangle, 1 circle, 2 square, 3 other
  float cursorSize = 1.0f;
  float cursorClickBounce = 1.0f;    // handed to cursor_pose_at; also the click ripple strength
  float cursorMotionBlur = 0.0f;     // motion-blur amount of the cursor pass
  bool webcamMirror = false;
  bool cursorModel3d = false;        // one of the conditions of the three-dimensional cursor
  bool cursorAutoHide = false;       // handed to cursor_opacity_at
  bool webcamPresent = true;         // the clip has a webcam recording of its own
  bool operator==(const RenderParams&) const = default;
};

// The look settings an export takes from its scene: shadow, padding, the webcam's size, shape and
// mirroring and the cursor's size, click bounce, motion blur, 3-D model and auto-hide; the rest keep
// a new Compositor's values.
RenderParams render_params_from_scene(const Scene& scene);

// The webcamShape code of a shape name: "rectangle" 0, "circle" 1, "square" 2, anything else 3.
std::uint32_t webcam_shape_code(std::string_view name);

// Whether `first` names a source of its own next to `second`: false when `first` is empty or only
// white space; otherwise true when the texts differ in length or in any byte once ASCII A-Z are
// folded to lower case. The texts are compared as given (not trimmed); no file is consulted.
bool is_distinct_source_path(std::string_view first, std::string_view second);

}  // namespace skylume
