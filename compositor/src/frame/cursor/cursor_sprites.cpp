#include "compositor/src/frame/cursor/cursor_sprites.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compositor/src/frame/cursor/cursor_sdf.hpp"
#include "compositor/src/timeline/color.hpp"

namespace skylume {
namespace {

// An owned file descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<platform::Error> sprite_fail(std::string_view path, const std::string& cause) {
  return std::unexpected(platform::Error("sprite " + std::string(path) + " : " + cause));
}

platform::Result<std::vector<std::uint8_t>> read_regular_file(std::string_view path) {
  Fd file;
  file.fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) return sprite_fail(path, std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return sprite_fail(path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return sprite_fail(path, "pas un fichier ordinaire");
  if (info.st_size < 0 || std::uint64_t(info.st_size) > kMaxSpriteFileBytes) {
    return sprite_fail(path, "fichier de " + std::to_string(info.st_size) +
                                 " octets, au-delà de la limite de " +
                                 std::to_string(kMaxSpriteFileBytes));
  }
  std::vector<std::uint8_t> bytes(std::size_t(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sprite_fail(path, std::strerror(errno));
    if (n == 0) break;  // shrank while being read: decode what is there
    got += std::size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

platform::image::DecodeLimits sprite_limits() {
  platform::image::DecodeLimits limits;
  limits.max_dimension = kMaxSpriteSide;
  limits.max_bytes = std::uint64_t{kMaxSpriteSide} * kMaxSpriteSide * 4;
  return limits;
}

platform::Result<gpu::SrvPtr> upload_field(gpu::Device& device, const SpriteField& field) {
  std::vector<std::uint16_t> halves(field.values.size());
  std::transform(field.values.begin(), field.values.end(), halves.begin(), half_from_float_truncated);
  gpu::TextureDesc desc;
  desc.width = field.width;
  desc.height = field.height;
  desc.mip_levels = 1;
  desc.array_size = 1;
  desc.format = gpu::Format::r16f;
  desc.usage = gpu::Usage::immutable;
  desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData initial{halves.data(), field.width * 2};
  auto texture = device.create_texture_2d(desc, std::span(&initial, 1));
  if (!texture) return std::unexpected(std::move(texture.error()));
  return device.create_shader_resource_view(*texture);
}

}  // namespace

platform::Result<platform::image::RgbaImage> read_sprite_image(std::string_view path) {
  platform::Result<platform::image::RgbaImage> image;
  if (auto data = decode_data_url(path)) {
    if (data->size() > kMaxSpriteFileBytes) return sprite_fail(path.substr(0, 32), "data URL trop grande");
    image = platform::image::decode_image(*data, sprite_limits());
  } else {
    auto bytes = read_regular_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    image = platform::image::decode_image(*bytes, sprite_limits());
  }
  if (!image) return sprite_fail(path.substr(0, 256), image.error().text());
  if (image->width == 0 || image->height == 0) return sprite_fail(path.substr(0, 256), "image vide");
  return std::move(*image);
}

std::optional<ImageTexture> sprite_texture(Compositor& c, const std::string& path) {
  if (auto hit = c.sprite_textures.find(path); hit != c.sprite_textures.end()) {
    return ImageTexture{hit->second.view, hit->second.width, hit->second.height};
  }
  if (c.sprite_failed.contains(path)) return std::nullopt;
  auto image = read_sprite_image(path);
  platform::Result<gpu::SrvPtr> view = platform::fail("");
  if (image) {
    gpu::TextureDesc desc;
    desc.width = image->width;
    desc.height = image->height;
    desc.mip_levels = 1;
    desc.array_size = 1;
    desc.format = gpu::Format::rgba8;
    desc.usage = gpu::Usage::immutable;
    desc.bind_flags = gpu::bind_shader_resource;
    const gpu::SubresourceData initial{image->pixels.data(), image->width * 4};
    auto texture = c.device.create_texture_2d(desc, std::span(&initial, 1));
    view = texture ? c.device.create_shader_resource_view(*texture)
                   : platform::Result<gpu::SrvPtr>(std::unexpected(std::move(texture.error())));
  }
  if (!image || !view) {
    c.sprite_failed.insert(path);
    if (!image) {
      std::fprintf(stderr, "[curseur] %s\n", image.error().text().c_str());
    } else {
      std::fprintf(stderr, "[curseur] sprite %s : %s\n", path.substr(0, 256).c_str(),
                   view.error().text().c_str());
    }
    return std::nullopt;
  }
  CachedTexture entry;
  entry.view = *view;
  entry.width = image->width;
  entry.height = image->height;
  c.sprite_textures.emplace(path, entry);
  return ImageTexture{std::move(*view), image->width, image->height};
}

std::optional<SdfEntry> sprite_distance_field(Compositor& c, const std::string& path) {
  if (auto hit = c.sdf_cache.find(path); hit != c.sdf_cache.end()) return hit->second;
  if (c.sdf_failed.contains(path)) return std::nullopt;
  const auto report = [&](const std::string& error) {
    c.sdf_failed.insert(path);
    std::fprintf(stderr, "[curseur] champ de \"%s\" : %s\n", path.substr(0, 256).c_str(), error.c_str());
    return std::nullopt;
  };
  auto image = read_sprite_image(path);
  if (!image) return report(image.error().text());
  std::uint32_t limit = kMaxSdfSide;
  if (const std::uint32_t device_max = c.device.info().max_texture_size; device_max > 0) {
    limit = std::min(limit, device_max);
  }
  auto field = build_sprite_field(*image, limit);
  if (!field) return report(field.error().text());
  auto view = upload_field(c.device, *field);
  if (!view) return report(view.error().text());
  SdfEntry entry;
  entry.view = std::move(*view);
  entry.aspect = field->aspect;
  entry.top = field->top;
  return c.sdf_cache.emplace(path, std::move(entry)).first->second;
}

}  // namespace skylume
