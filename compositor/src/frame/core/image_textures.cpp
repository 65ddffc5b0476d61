// Image textures and the compositor's texture cache.

#include "compositor/src/frame/core/image_textures.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "compositor/src/timeline/color.hpp"

namespace skylume {
namespace {

platform::Result<ImageTexture> make_texture(gpu::Device& device, const platform::image::RgbaImage& image) {
  gpu::TextureDesc desc;
  desc.width = image.width;
  desc.height = image.height;
  desc.mip_levels = 1;
  desc.array_size = 1;
  desc.format = gpu::Format::rgba8;
  desc.usage = gpu::Usage::immutable;
  desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData initial{image.pixels.data(), image.width * 4};
  auto texture = device.create_texture_2d(desc, std::span(&initial, 1));
  if (!texture) return std::unexpected(std::move(texture.error()));
  auto view = device.create_shader_resource_view(*texture);
  if (!view) return std::unexpected(std::move(view.error()));
  // The view keeps the texture alive; the local reference goes with this scope.
  return ImageTexture{std::move(*view), image.width, image.height};
}

// The stamp of the file a text names now.
ImageFileStamp file_stamp(const std::string& path) {
  ImageFileStamp stamp;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    stamp.stat_error = errno;
    return stamp;
  }
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changed_ns = std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

platform::Result<ImageTexture> decode_image_texture(gpu::Device& device, std::string_view text,
                                                    const platform::image::DecodeLimits& limits,
                                                    std::string_view what) {
  platform::Result<platform::image::RgbaImage> image;
  if (auto bytes = decode_data_url(text)) {
    image = platform::image::decode_image(*bytes, limits);
    if (!image) {
      return platform::fail("data URI image (" + std::to_string(bytes->size()) +
                            " octets): " + image.error().text());
    }
  } else {
    image = platform::image::decode_image_file(std::string(text), limits);
    if (!image) {
      return platform::fail(std::string(what) + " " + std::string(text) + ": " + image.error().text());
    }
  }
  return make_texture(device, *image);
}

platform::Result<ImageTexture> image_texture_cache(gpu::Device& device, ImageCacheRefs cache,
                                                   std::string_view text, std::string_view what, bool* repeated) {
  if (repeated) *repeated = false;
  const std::uint64_t stamp = ++cache.use_counter;
  const std::string key(text);
  if (auto hit = cache.entries.find(key); hit != cache.entries.end()) {
    hit->second.stamp = stamp;
    return ImageTexture{hit->second.view, hit->second.width, hit->second.height};
  }

  // A data URL is its own content; a path's file is looked at (one stat) to see whether it changed.
  std::optional<ImageFileStamp> file;
  if (cache.failures) {
    if (!is_data_url(text)) file = file_stamp(key);
    if (auto failed = cache.failures->find(key); failed != cache.failures->end()) {
      if (failed->second.file == file) {
        if (repeated) *repeated = true;
        return std::unexpected(failed->second.error);
      }
      cache.failures->erase(failed);
    }
  }

  platform::image::DecodeLimits limits;
  auto made = decode_image_texture(device, text, limits, what);
  if (!made) {
    if (cache.failures) cache.failures->insert_or_assign(key, FailedImage{file, made.error()});
    return std::unexpected(std::move(made.error()));
  }

  CachedTexture entry;
  entry.view = made->view;
  entry.width = made->width;
  entry.height = made->height;
  entry.stamp = stamp;
  entry.bytes = std::uint64_t{made->width} * made->height * 4;
  cache.entries.emplace(key, std::move(entry));

  std::uint64_t total = 0;
  for (const auto& [name, e] : cache.entries) total += e.bytes;
  if (total > cache.budget) {
    std::vector<std::pair<std::uint64_t, std::string>> old;
    for (const auto& [name, e] : cache.entries) {
      if (e.stamp < cache.frame_stamp) old.emplace_back(e.stamp, name);
    }
    std::sort(old.begin(), old.end());
    for (const auto& [old_stamp, name] : old) {
      if (total <= cache.budget) break;
      auto it = cache.entries.find(name);
      total -= it->second.bytes;
      cache.entries.erase(it);  // releases the cache's reference to the view
    }
  }
  return std::move(*made);
}

platform::Result<ImageTexture> image_texture_cache(Compositor& compositor, std::string_view text,
                                                   std::string_view what, bool* repeated) {
  return image_texture_cache(compositor.device,
                             ImageCacheRefs{compositor.image_textures, compositor.image_use_counter,
                                            compositor.frame_stamp, kImageCacheBudget, &compositor.image_failures},
                             text, what, repeated);
}

platform::Result<ImageTexture> decode_image_texture(Compositor& compositor, std::string_view text) {
  return decode_image_texture(compositor.device, text);
}

}  // namespace skylume
