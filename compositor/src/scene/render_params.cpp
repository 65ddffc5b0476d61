#include "compositor/src/scene/render_params.hpp"

#include <cstddef>

#include "compositor/src/scene/scene.hpp"

namespace skylume {

std::uint32_t webcam_shape_code(std::string_view name) {
  if (name == "rectangle") return 0;
  if (name == "circle") return 1;
  if (name == "square") return 2;
  return 3;
}

RenderParams render_params_from_scene(const Scene& scene) {
  RenderParams p;
  p.background = {0.1f, 0.11f, 0.14f, 1.0f};
  p.shadow = scene.effects.shadow;
  p.roundness = 1.0f;
  p.padding = scene.effects.padding;
  p.webcamSize = scene.layout.webcamSize;
  p.webcamShape = webcam_shape_code(scene.layout.webcamShape);
  p.cursorSize = scene.cursor.size;
  p.cursorClickBounce = scene.cursor.clickBounce;
  p.cursorMotionBlur = scene.cursor.motionBlur;
  p.webcamMirror = scene.layout.webcamMirror;
  p.cursorModel3d = scene.cursor.model3d;
  p.cursorAutoHide = scene.cursor.autoHide;
  p.webcamPresent = true;
  return p;
}

namespace {

// Decodes the UTF-8 character at `i` (advancing `i`); a malformed byte stands for itself, which is
// never white space.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t cp = b0;
  if (b0 >= 0xC0 && b0 < 0xE0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 < 0xF8) {
    extra = 3;
    cp = b0 & 0x07;
  } else if (b0 >= 0x80) {
    ++i;
    return 0xFFFD;
  }
  if (i + extra >= s.size()) {  // truncated sequence
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += 1 + extra;
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_code_point(s, i))) return false;
  }
  return true;
}

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_distinct_source_path(std::string_view first, std::string_view second) {
  if (is_blank(first)) return false;
  if (first.size() != second.size()) return true;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (fold_ascii(first[i]) != fold_ascii(second[i])) return true;
  }
  return false;
}

}  // namespace skylume
