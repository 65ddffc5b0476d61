// Reading the scene text into a Scene.
#include "compositor/src/scene.hpp"

namespace skylume {

FrameStyle frame_style_from_name(std::string_view name) {
  if (name == "window") return FrameStyle::Window;
  if (name == "laptop") return FrameStyle::Laptop;
  if (name == "phone") return FrameStyle::Phone;
  if (name == "monitor") return FrameStyle::Monitor;
  if (name == "window-light") return FrameStyle::WindowLight;
  if (name == "window-dark") return FrameStyle::WindowDark;
  return FrameStyle::None;
}

platform::Result<Scene> parse_scene_json(std::string_view) {
  // Placeholder until the record readers are wired in.
  return platform::fail("scene reader not built yet");
}

}  // namespace skylume
