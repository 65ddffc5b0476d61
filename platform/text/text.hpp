#pragma once
// Text laid out in a box and rasterised: Pango (layout, wrapping, alignment, underline), Cairo
// (an ARGB32 image surface, premultiplied B, G, R, A bytes in memory) and fontconfig (the system's
// fonts, optionally with an application font directory added in a private configuration).
//
// Thread-safety: a FontSet and the images it renders belong to one thread at a time (the
// compositor's owner thread); distinct FontSets may be used on distinct threads.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::text {

// Largest texture side the rasteriser makes, pixels.
inline constexpr std::uint32_t kMaxSide = 16384;
// Largest font size handed to Pango, pixels (Pango units are pixels x 1024 in an int).
inline constexpr float kMaxFontSize = 16384.0f;
// Largest text laid out, bytes: longer texts are refused (Pango would lay them out for seconds).
inline constexpr std::size_t kMaxContentBytes = 16384;

enum class HAlign : std::uint8_t { left, centre, right };
enum class VAlign : std::uint8_t { top, centre, bottom };

// One text to draw into a width x height box.
struct TextRequest {
  std::string_view content;  // UTF-8; line breaks break lines, long lines wrap to the width
  std::string_view family;   // a family fontconfig does not know falls back as fontconfig does
  float size_px = 16;        // held to 1..kMaxFontSize (NaN gives 1)
  bool bold = false;         // weight 700, else 400
  bool italic = false;
  bool underline = false;    // the whole text
  HAlign halign = HAlign::centre;
  VAlign valign = VAlign::centre;
  std::array<float, 4> color{1, 1, 1, 1};       // straight RGBA 0..1
  std::array<float, 4> background{0, 0, 0, 0};  // straight RGBA 0..1; alpha 0 draws no box
  std::uint32_t width = 0;   // pixels; 0 gives 1
  std::uint32_t height = 0;  // pixels; 0 gives 1
};

// Premultiplied B, G, R, A bytes, rows top first, width * 4 bytes a row.
struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The fonts a renderer lays text out with: a Pango font map over fontconfig.
class FontSet {
public:
  // The system's fonts, plus, when `font_dir` is given, every file directly in it whose extension
  // is three letters spelling "ttf" or "otf" in any letter case, added in sorted order to a private
  // fontconfig configuration. An unlistable directory or one without font files gives the system
  // fonts silently; a font file fontconfig rejects calls `warn` once with its reason and gives the
  // system fonts alone. Fails only when fontconfig or the font map cannot start.
  static Result<FontSet> create(const std::optional<std::string>& font_dir,
                                const std::function<void(const std::string&)>& warn);

  // Whether the application fonts were added.
  bool has_private_fonts() const { return private_fonts_; }

  struct State;  // the font map and the configuration (text.cpp)

private:
  std::shared_ptr<State> state_;
  bool private_fonts_ = false;
  friend Result<BgraImage> rasterise(const FontSet&, const TextRequest&);
};

// The font files `create` adds from a directory: full paths, sorted by their bytes.
std::vector<std::string> font_files_in(const std::string& dir);

// Lays the text out and draws it, premultiplied, into a fresh max(width, 1) x max(height, 1) image:
// - horizontal padding 0.2 x size; vertical padding 0.1 x size when the background shows, else 0;
//   the layout wraps at max(width - 2 x padding, 1) pixels and is placed in the box of height
//   max(height - 2 x vertical padding, 1) by the vertical alignment (it may overflow the box);
// - a background with alpha above 0 is a box around the laid-out text grown by the paddings, cut
//   to the image, with corners rounded by min(size / 12, half its width, half its height);
// Errors: "texte vide" for an empty content, "texte trop long (N octets)" over kMaxContentBytes,
// "zone de texte trop grande (WxH)" for a side over kMaxSide, or Cairo's own status text.
Result<BgraImage> rasterise(const FontSet& fonts, const TextRequest& request);

}  // namespace platform::text
