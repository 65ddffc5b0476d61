#pragma once
// Cursor sprites: the scene's sprite pictures read safely (a base64 data URL, or a regular local
// file of bounded size opened without blocking), their textures cached per path, and their
// distance fields for the sculpted cursor built once per path into R16F textures.
//
// Failures never stop a frame: a missing, unreadable, oversized, truncated or undecodable file
// gives no sprite (the built-in cursor is drawn) and one "[curseur] sprite <path> : <cause>" line,
// once per path; a distance field that cannot be built prints one line, once per path, and is not
// tried again.
//
// Thread-safety: the compositor's owner thread (its caches take no locks).

#include <optional>
#include <string>
#include <string_view>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/image_textures.hpp"
#include "platform/error/error.hpp"
#include "platform/image/image.hpp"

namespace skylume {

// Largest sprite file read (bytes) and largest decoded sprite (pixels per side).
inline constexpr std::size_t kMaxSpriteFileBytes = std::size_t{8} << 20;
inline constexpr std::uint32_t kMaxSpriteSide = 1024;
// Largest side of a distance field grid (4 x the sprite's side) on any device.
inline constexpr std::uint32_t kMaxSdfSide = 2048;

// The sprite's pixels (straight RGBA). A data URL is decoded from memory; anything else is a path
// opened read-only and non-blocking, checked to be a regular file (on the descriptor) no larger
// than kMaxSpriteFileBytes, and read whole. Errors: "sprite <path> : <cause>" (a missing file's
// cause is the system's, "No such file or directory").
platform::Result<platform::image::RgbaImage> read_sprite_image(std::string_view path);

// The sprite's texture from the compositor's sprite cache, read on first use; none when it cannot
// be read or made (reported once per path, as described above).
std::optional<ImageTexture> sprite_texture(Compositor& compositor, const std::string& path);

// The sprite's distance field from `sdf_cache`, built on first use: refused before building when
// the grid would exceed the device's texture limit or kMaxSdfSide. A failure prints
// "[curseur] champ de \"<path>\" : <error>" once and is remembered: later calls return none
// without trying again.
std::optional<SdfEntry> sprite_distance_field(Compositor& compositor, const std::string& path);

}  // namespace skylume
