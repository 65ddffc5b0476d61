#include "compositor/src/export/export_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/annotations/text_renderer.hpp"
#include "compositor/src/live/view_state.hpp"

namespace skylume {

PausedViews pause_live_views() { return ViewRegistry::instance().pause_live_views(); }

void resume_live_views(PausedViews paused) { ViewRegistry::instance().resume_live_views(paused); }

namespace {

std::uint32_t even(std::uint32_t v) { return v < 3 ? 2 : (v & ~1u); }

}  // namespace

platform::Result<ExportSize> resolve_export_size(const std::optional<SceneOutput>& scene_output,
                                                 std::optional<std::uint32_t> width,
                                                 std::optional<std::uint32_t> height,
                                                 std::uint32_t default_width,
                                                 std::uint32_t default_height) {
  if (scene_output) {
    if (width && height) {
      const std::uint32_t w = even(*width), h = even(*height);
      const std::uint32_t sw = std::max<std::uint32_t>(scene_output->width, 1);
      const std::uint32_t sh = std::max<std::uint32_t>(scene_output->height, 1);
      // Products of two 32-bit values times 100 exceed 64 bits: compare on 128 bits.
      using u128 = unsigned __int128;
      const u128 a = u128(sw) * h, b = u128(sh) * w;
      const u128 diff = a > b ? a - b : b - a;
      if (diff * 100 > a * 3) {
        return platform::fail(fmt::format("export size {}x{} does not match the scene's output frame {}x{}",
                                          w, h, sw, sh));
      }
      return ExportSize{w, h};
    }
    return ExportSize{even(scene_output->width), even(scene_output->height)};
  }
  return ExportSize{width ? even(*width) : (default_width & ~1u),
                    height ? even(*height) : (default_height & ~1u)};
}

namespace {

// An image background's path (a data URL is no file and never matches one).
void add_background_image(std::vector<std::string>& inputs, const SceneBackground& background) {
  if (const SceneBackground::Image* image = background.image()) inputs.push_back(image->path);
}

}  // namespace

std::vector<std::string> export_inputs(std::span<const SceneClip> clips, const Scene* scene) {
  std::vector<std::string> inputs;
  for (const SceneClip& clip : clips) {
    inputs.push_back(clip.screenPath);
    inputs.push_back(clip.screenPath + ".cursor.json");
    if (!clip.webcamPath.empty()) inputs.push_back(clip.webcamPath);
  }
  if (scene) {
    for (const SceneAudioTrack& track : scene->audioTracks) inputs.push_back(track.path);
    add_background_image(inputs, scene->background);
    if (const auto& effect = scene->webcamEffect) {
      if (effect->background) add_background_image(inputs, *effect->background);
      if (effect->modelPath) inputs.push_back(*effect->modelPath);
    }
    for (const SceneAnnotation& annotation : scene->annotations) {
      if (annotation.imagePath) inputs.push_back(*annotation.imagePath);
    }
    for (const auto& [name, sprite] : scene->cursor.cursorSprites) inputs.push_back(sprite.path);
  }
  for (std::string& font : application_font_files()) inputs.push_back(std::move(font));
  return inputs;
}

platform::Result<std::optional<Scene>> parse_export_scene(const std::optional<std::string>& scene_json) {
  if (!scene_json || scene_json->find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::optional<Scene>();
  }
  auto parsed = parse_scene_json(*scene_json);
  if (!parsed) return platform::fail("scène illisible : " + parsed.error().text());
  return std::optional<Scene>(std::move(*parsed));
}

FeatureConfig export_feature_config(const std::optional<Scene>& scene) {
  FeatureConfig config = feature_ladder().back();
  config.motion_blur_taps = 1;
  config.zoom_animation = false;
  config.layout_animation = false;
  if (scene) {
    config.background_blur = scene->effects.blur;
    config.custom_cursor = scene->cursor.show;
  } else {
    config.custom_cursor = false;
  }
  return config;
}

ExportProgress::ExportProgress(ProgressSink sink, ProgressClock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  last_ = clock_() - std::chrono::seconds(1);
}

void ExportProgress::report(std::uint64_t value) {
  if (!sink_) return;
  const auto now = clock_();
  if (value >= 2) {
    const auto elapsed = now > last_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count() : 0;
    if (elapsed < 100) return;
  }
  last_ = now;
  sink_(static_cast<std::uint32_t>(value));
}

void ExportProgress::report_and_drop(std::uint64_t value) {
  report(value);
  drop();
}

}  // namespace skylume
