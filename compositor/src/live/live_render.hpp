#pragma once
// The frame composition as the live loop calls it. Kept in a translation unit of its own: the
// view state and the frame layout each declare a footage-quad record of the same name, so the
// two headers cannot meet in one file.
//
// Thread-safety: the compositor's thread only.

#include <optional>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "platform/error/error.hpp"

namespace skylume::live_render {

// render_frame on the compositor.
platform::Result<void> compose(Compositor& compositor, const GpuFrame& screen, const GpuFrame& second,
                               float frame_index, const FeatureConfig& config);
// set_cursor_track on the compositor.
void cursor_track(Compositor& compositor, std::optional<CursorTrack> track);

}  // namespace skylume::live_render
