#include "compositor/src/live/live_render.hpp"

#include "compositor/src/frame/render_frame.hpp"

namespace skylume::live_render {

platform::Result<void> compose(Compositor& compositor, const GpuFrame& screen, const GpuFrame& second,
                               float frame_index, const FeatureConfig& config) {
  return render_frame(compositor, screen, second, frame_index, config);
}

void cursor_track(Compositor& compositor, std::optional<CursorTrack> track) {
  set_cursor_track(compositor, std::move(track));
}

}  // namespace skylume::live_render
