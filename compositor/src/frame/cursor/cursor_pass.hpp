#pragma once
// The cursor steps of the frame render: the cursor's state for the frame (time, visibility,
// opacity, shape, 3-D switch, position, size with click bounce and depth correction, clip),
// the click ripples, the pose, the motion-blur samples, and the drawing: ripples, then the cursor
// once or as the weighted average of up to 16 draws accumulated off-screen.
//
// Thread-safety: the compositor's owner thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/frame_layout.hpp"
#include "compositor/src/timeline/cursor_motion.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// The screen picture's size and source scale (picture size / decoder texture size).
struct ScreenPicture {
  float width = 1.0f;
  float height = 1.0f;
  float su = 1.0f;
  float sv = 1.0f;
};

// Everything the cursor draws of one frame.
struct CursorFrame {
  CursorScreenState state;              // at the cursor time
  CursorScreenState prev;               // the oldest motion-blur sample (state when N = 1)
  float size = 0.0f;                    // output pixels
  float opacity = 0.0f;
  std::array<float, 4> clip{-1, -1, 3, 3};
  std::optional<CursorPose> pose;       // with the 3-D cursor switch
  std::optional<std::string> name;      // cursor type name at the cursor time
  std::vector<Layer> ripples;           // mode-16 layers, oldest click first
  std::uint32_t samples = 1;            // motion-blur draws N
  bool prism = false;                   // the sculpted prism theme needs the canvas snapshot
};

// The cursor of a frame, or none when nothing is drawn (no track, hidden, transparent, outside
// the crop, size not positive or not finite, look settings not finite).
std::optional<CursorFrame> plan_cursor_frame(const Compositor& compositor, const FrameLayout& layout,
                                             const FeatureConfig& config, const ScreenPicture& screen);

// Draws the planned cursor on the canvas (steps 14 and 15) and binds the canvas pipeline again.
// Errors: a failed constant upload or program creation.
platform::Result<void> draw_cursor_frame(Compositor& compositor, const CursorFrame& frame);

}  // namespace skylume
