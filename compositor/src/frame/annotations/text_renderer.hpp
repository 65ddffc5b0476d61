#pragma once
// Text annotations rasterised into textures: the text key that shapes a text, its 64-bit FNV-1a
// hash, the renderer that owns the fonts, and the texture of one key (premultiplied B, G, R, A of
// exactly the box's size, as the text layer mode expects).
//
// Thread-safety: a TextRenderer belongs to one Compositor and is used only on its owner thread;
// the key functions are pure.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/text/text.hpp"

namespace skylume {

// Everything that shapes a text's pixels.
struct TextKey {
  std::string content;         // UTF-8, not trimmed
  std::string family;
  std::string text_align;      // "left", "right", anything else centres (exact comparison)
  std::string vertical_align;  // "top"/"start", "bottom"/"end", anything else centres
  std::array<float, 4> color{1, 1, 1, 1};       // straight RGBA
  std::array<float, 4> background{0, 0, 0, 0};  // straight RGBA; alpha 0: no box
  std::uint32_t width = 0;     // texture size, pixels
  std::uint32_t height = 0;
  float size = 0;              // font size, pixels
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const TextKey&) const = default;
};

// 64-bit FNV-1a over the content, the family, the size (4 little-endian bytes), the eight colour
// floats, the three flags (one byte each), the two alignments and the width and height, with no
// lengths in between: distinct keys may hash alike ("Hi Noto " in "Sans" and "Hi " in "Noto
// Sans"), so a cache must also compare text_key_bytes.
std::uint64_t text_key_hash(const TextKey& key);
// The key as bytes in which every text is length-prefixed: equal exactly when the keys are equal
// (floats compared by their bits).
std::string text_key_bytes(const TextKey& key);

// The font files TextRenderer::create adds from the directory named by TREVALO_FONTS_DIR (none
// when it is not set): the files an export's text reads besides the system's fonts.
std::vector<std::string> application_font_files();

class TextRenderer {
public:
  // The fonts: the system's, plus the directory named by TREVALO_FONTS_DIR when it is set (a font
  // file fontconfig rejects prints "[text] polices embarquées non chargées (<reason>) : polices du
  // système" once and the system fonts are used). Fails only when the font machinery cannot start.
  static platform::Result<std::shared_ptr<TextRenderer>> create();

  const platform::text::FontSet& fonts() const { return fonts_; }
  // How many textures render_text_texture has made (a cache's effectiveness is seen through it).
  std::uint64_t renders = 0;

private:
  explicit TextRenderer(platform::text::FontSet fonts) : fonts_(std::move(fonts)) {}
  platform::text::FontSet fonts_;
};

// A rasterised text: its texture's view (which keeps the texture alive) and the texels that are not
// transparent (empty when none is): everywhere else the texture is (0, 0, 0, 0).
struct TextTexture {
  gpu::SrvPtr view;
  gpu::Box ink;
};

// The smallest box of a premultiplied BGRA image of width x height pixels (rows of width x 4 bytes)
// holding every pixel whose alpha is not 0; empty when there is none.
gpu::Box ink_box(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

// Rasterises the key into an immutable BGRA8 texture of max(width, 1) x max(height, 1). Errors:
// "texte vide" for an empty content, the text layer's refusals (too long a text, too large a box)
// and GPU errors unchanged.
platform::Result<TextTexture> render_text_texture(TextRenderer& renderer, gpu::Device& device,
                                                  const TextKey& key);

}  // namespace skylume
