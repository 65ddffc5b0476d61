#pragma once
// The focus point of a zoom region whose camera follows the cursor: a calm camera path over the
// region's time (with its ramps) that lags behind the cursor, ignores movements inside a dead zone
// and keeps the zoomed view inside the screen. Paths are built once per (window, scale) and kept in
// the track's CameraPathCache.
// Thread-safety: any thread; the cache lock is held only for a lookup or an insertion.

#include <span>

#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {

// (0.5, 0.5) for an orbit rotation; the cursor-following camera path at source time t for
// focusMode exactly "auto" with a track; else (focusX, focusY).
Vec2 auto_focus_at(const SceneZoomRegion& region, float t, const CursorTrack* track,
                   std::span<const SpeedSpan> spans);

}  // namespace skylume
