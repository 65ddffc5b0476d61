// The whole-scene copy and the copy narrowed to one clip.
#include <algorithm>

#include "compositor/src/scene/scene.hpp"

namespace skylume {

namespace {

// A timed element belongs to clip k when it names k, or names no clip and overlaps the clip's source
// range [clipStart, clipEnd) strictly (touching one end is not enough; NaN times never overlap).
template <typename T>
void keep_clip_elements(std::vector<T>& list, std::uint64_t k, double clipStart, double clipEnd) {
  std::erase_if(list, [&](const T& e) {
    if (e.clipIndex) return *e.clipIndex != k;
    return !(e.endSec > clipStart && e.startSec < clipEnd);
  });
}

}  // namespace

Scene clone_scene(const Scene& scene) {
  // Every member is a value type (strings, vectors, maps, optionals), so the copy shares nothing.
  return scene;
}

std::vector<SceneSpeedRegion> clip_speed_regions(const Scene& scene, std::uint64_t k, double clipStart,
                                                 double clipEnd) {
  std::vector<SceneSpeedRegion> regions = scene.speedRegions;
  keep_clip_elements(regions, k, clipStart, clipEnd);
  return regions;
}

Scene scene_for_clip(const Scene& scene, std::uint64_t k, double clipStart, double clipEnd) {
  Scene copy = clone_scene(scene);
  keep_clip_elements(copy.zoomRegions, k, clipStart, clipEnd);
  keep_clip_elements(copy.speedRegions, k, clipStart, clipEnd);
  keep_clip_elements(copy.cameraFullscreenRegions, k, clipStart, clipEnd);
  keep_clip_elements(copy.layoutRegions, k, clipStart, clipEnd);
  keep_clip_elements(copy.annotations, k, clipStart, clipEnd);

  SceneLayout& layout = copy.layout;
  if (k < layout.layoutByClip.size() && layout.layoutByClip[k]) {
    // Copy the entry first: layoutByClip itself stays in the layout untouched.
    const ResolvedClipLayout entry = *layout.layoutByClip[k];
    // An absent value in the entry clears the layout's own.
    layout.screenRadiusFrac = entry.screenRadiusFrac;
    layout.webcamRadiusFrac = entry.webcamRadiusFrac;
    layout.webcamRect = entry.webcamRect;
    layout.screenRect = entry.screenRect;
    layout.screenCover = entry.screenCover;
    // The shape alone is kept when the entry has none.
    if (entry.webcamShape) layout.webcamShape = *entry.webcamShape;
  }
  copy.activeClipIndex = k;
  return copy;
}

}  // namespace skylume
