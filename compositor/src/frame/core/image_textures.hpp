#pragma once
// Image textures: a picture named by a file path or a base64 data URL, decoded (PNG or JPEG) into
// an immutable RGBA8 texture, and the compositor's cache of them under a memory budget.
//
// Thread-safety: the compositor's owner thread (the cache and its counters belong to one
// Compositor and take no locks).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compositor/src/frame/core/compositor.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/image/image.hpp"

namespace skylume {

// Texture memory the cache may hold beyond the current frame's pictures: 512 MiB, counted as
// width x height x 4 per entry.
inline constexpr std::uint64_t kImageCacheBudget = 536'870'912;

// A picture's shader-resource view (the caller's own reference) and its size in pixels.
struct ImageTexture {
  gpu::SrvPtr view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a picture is called in a path's error: a background's or webcam background's ("wallpaper")
// or an image annotation's.
inline constexpr std::string_view kWallpaperImage = "wallpaper";
inline constexpr std::string_view kAnnotationImage = "annotation image";

// Decodes the text (a base64 data URL, else a file path) and makes an immutable RGBA8 texture with
// straight alpha and its default view. Errors:
// - data URL: "data URI image (<decoded byte count> octets): <decoder message>";
// - path: "<what> <text>: <system or decoder message>" (missing file, not a regular file,
//   unsupported extension, corrupt data), `what` being kWallpaperImage or kAnnotationImage;
// - a declared size over 16384 pixels or over `limits.max_bytes` fails in the same forms before
//   any pixel memory is allocated;
// - texture or view creation: the GPU error unchanged.
platform::Result<ImageTexture> decode_image_texture(gpu::Device& device, std::string_view text,
                                                    const platform::image::DecodeLimits& limits = {},
                                                    std::string_view what = kWallpaperImage);

// The cache's state, as the Compositor holds it.
struct ImageCacheRefs {
  std::unordered_map<std::string, CachedTexture>& entries;  // keyed by the text, byte for byte
  std::uint64_t& use_counter;  // advanced by every lookup
  std::uint64_t frame_stamp;   // entries stamped below it were not used in the current frame
  std::uint64_t budget = kImageCacheBudget;
  // Texts that failed, by the text; none: failures are not remembered.
  std::unordered_map<std::string, FailedImage>* failures = nullptr;
};

// Looks the text up: a hit restamps the entry and returns it; a miss decodes (an error is returned
// and nothing is stored), stores the entry and, when the total exceeds the budget, evicts entries
// not used in the current frame, least recently used first, until it fits or none is left.
// Entries used in the current frame (the new one included) are never evicted.
//
// A failure is remembered (with `failures`): until the file changes (see ImageFileStamp; a data
// URL never does), later lookups of the text fail at once with the same error, without reading or
// decoding anything, and set `*repeated` (when given) so that the caller, which told the first
// failure, stays quiet. `what` names the picture in the error of the lookup that decodes.
platform::Result<ImageTexture> image_texture_cache(gpu::Device& device, ImageCacheRefs cache,
                                                   std::string_view text, std::string_view what = kWallpaperImage,
                                                   bool* repeated = nullptr);
// The compositor's cache (image_textures, image_failures, image_use_counter, frame_stamp, 512 MiB).
platform::Result<ImageTexture> image_texture_cache(Compositor& compositor, std::string_view text,
                                                   std::string_view what = kWallpaperImage,
                                                   bool* repeated = nullptr);
platform::Result<ImageTexture> decode_image_texture(Compositor& compositor, std::string_view text);

}  // namespace skylume
