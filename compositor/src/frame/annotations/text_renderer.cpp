// Text keys, their hash, and text textures through the Pango/Cairo text layer.

#include "compositor/src/frame/annotations/text_renderer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace skylume {
namespace {

struct Fnv1a {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001b3ull;
    }
  }
  void text(const std::string& s) { bytes(s.data(), s.size()); }
  void u32(std::uint32_t v) {
    const std::uint8_t le[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                std::uint8_t(v >> 24)};
    bytes(le, 4);
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void flag(bool b) {
    const std::uint8_t v = b ? 1 : 0;
    bytes(&v, 1);
  }
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(std::uint8_t(v >> (8 * i))));
}

void put_text(std::string& out, const std::string& s) {
  put_u32(out, std::uint32_t(s.size()));
  put_u32(out, std::uint32_t(std::uint64_t(s.size()) >> 32));
  out += s;
}

}  // namespace

std::uint64_t text_key_hash(const TextKey& key) {
  Fnv1a f;
  f.text(key.content);
  f.text(key.family);
  f.f32(key.size);
  for (float v : key.color) f.f32(v);
  for (float v : key.background) f.f32(v);
  f.flag(key.bold);
  f.flag(key.italic);
  f.flag(key.underline);
  f.text(key.text_align);
  f.text(key.vertical_align);
  f.u32(key.width);
  f.u32(key.height);
  return f.h;
}

std::string text_key_bytes(const TextKey& key) {
  std::string out;
  out.reserve(key.content.size() + key.family.size() + 96);
  for (const std::string* s : {&key.content, &key.family, &key.text_align, &key.vertical_align}) {
    put_text(out, *s);
  }
  put_u32(out, std::bit_cast<std::uint32_t>(key.size));
  for (float v : key.color) put_u32(out, std::bit_cast<std::uint32_t>(v));
  for (float v : key.background) put_u32(out, std::bit_cast<std::uint32_t>(v));
  put_u32(out, key.width);
  put_u32(out, key.height);
  out.push_back(char((key.bold ? 1 : 0) | (key.italic ? 2 : 0) | (key.underline ? 4 : 0)));
  return out;
}

namespace {

std::optional<std::string> application_font_dir() {
  if (const char* value = std::getenv("TREVALO_FONTS_DIR")) return std::string(value);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> application_font_files() {
  const auto dir = application_font_dir();
  return dir ? platform::text::font_files_in(*dir) : std::vector<std::string>{};
}

platform::Result<std::shared_ptr<TextRenderer>> TextRenderer::create() {
  const std::optional<std::string> dir = application_font_dir();
  auto fonts = platform::text::FontSet::create(dir, [](const std::string& why) {
    std::fprintf(stderr, "[text] polices embarquées non chargées (%s) : polices du système\n",
                 why.c_str());
  });
  if (!fonts) return std::unexpected(std::move(fonts.error()));
  return std::shared_ptr<TextRenderer>(new TextRenderer(std::move(*fonts)));
}

gpu::Box ink_box(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  std::uint32_t left = width, top = height, right = 0, bottom = 0;
  const std::size_t row = std::size_t(width) * 4;
  for (std::uint32_t y = 0; y < height && (y + 1) * row <= bgra.size(); ++y) {
    const std::uint8_t* line = bgra.data() + y * row;
    std::uint32_t first = width, last = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
      if (line[std::size_t(x) * 4 + 3] != 0) {
        first = std::min(first, x);
        last = x + 1;
      }
    }
    if (first == width) continue;
    left = std::min(left, first);
    right = std::max(right, last);
    top = std::min(top, y);
    bottom = y + 1;
  }
  if (right <= left || bottom <= top) return {};
  return {left, top, right, bottom};
}

platform::Result<TextTexture> render_text_texture(TextRenderer& renderer, gpu::Device& device,
                                                  const TextKey& key) {
  if (key.content.empty()) return platform::fail("texte vide");
  using platform::text::HAlign;
  using platform::text::VAlign;
  platform::text::TextRequest request;
  request.content = key.content;
  request.family = key.family;
  request.size_px = key.size;
  request.bold = key.bold;
  request.italic = key.italic;
  request.underline = key.underline;
  request.halign = key.text_align == "left"    ? HAlign::left
                   : key.text_align == "right" ? HAlign::right
                                               : HAlign::centre;
  const std::string& v = key.vertical_align;
  request.valign = v == "top" || v == "start"    ? VAlign::top
                   : v == "bottom" || v == "end" ? VAlign::bottom
                                                 : VAlign::centre;
  request.color = key.color;
  request.background = key.background;
  request.width = key.width;
  request.height = key.height;
  auto image = platform::text::rasterise(renderer.fonts(), request);
  if (!image) return std::unexpected(std::move(image.error()));

  gpu::TextureDesc desc;
  desc.width = image->width;
  desc.height = image->height;
  desc.mip_levels = 1;
  desc.array_size = 1;
  desc.format = gpu::Format::bgra8;
  desc.usage = gpu::Usage::immutable;
  desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData initial{image->pixels.data(), image->width * 4};
  auto texture = device.create_texture_2d(desc, std::span(&initial, 1));
  if (!texture) return std::unexpected(std::move(texture.error()));
  auto view = device.create_shader_resource_view(*texture);
  if (!view) return std::unexpected(std::move(view.error()));
  ++renderer.renders;
  return TextTexture{std::move(*view), ink_box(image->pixels, image->width, image->height)};
}

}  // namespace skylume
