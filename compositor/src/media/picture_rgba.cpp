#include "compositor/src/media/picture_rgba.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "compositor/src/media/picture_sampler.hpp"
#include "compositor/src/media/picture_sampler_rows.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace skylume {
namespace {

using sampler_rows::Tap;

// The taps of `count` output positions over a plane of `size` texels: position i at
// (i + 0.5) / count * size - 0.5, as the picture sampler's taps (8-bit weight, clamped indices).
std::vector<Tap> taps_for(std::uint32_t count, int size) {
  std::vector<Tap> taps(count);
  const double step = double(size) / double(count);
  for (std::uint32_t i = 0; i < count; ++i) taps[i] = sampler_rows::tap_at((double(i) + 0.5) * step - 0.5, size);
  return taps;
}

// a * (256 - w) + b * w: one filter pass, 8 fractional bits kept.
inline std::uint32_t lerp8(std::uint32_t a, std::uint32_t b, std::uint32_t w) { return a * (256 - w) + b * w; }

inline std::uint8_t unorm8(float c) { return std::uint8_t(std::clamp(c, 0.0f, 1.0f) * 255.0f + 0.5f); }

}  // namespace

platform::Result<void> resample_picture_rgba(const AVFrame& picture, std::uint32_t width, std::uint32_t height,
                                             std::span<std::uint8_t> rgba, std::size_t row_pitch) {
  if (!picture_sampleable(picture)) {
    return platform::fail(fmt::format("copie RGBA de l'image : image illisible (format {}, {}x{})", picture.format,
                                      picture.width, picture.height));
  }
  if (width == 0 || height == 0 || row_pitch < std::size_t(width) * 4 ||
      rgba.size() < row_pitch * (std::size_t(height) - 1) + std::size_t(width) * 4) {
    return platform::fail(fmt::format("copie RGBA de l'image : sortie {}x{} (pas de {} octets, {} octets) invalide",
                                      width, height, row_pitch, rgba.size()));
  }
  const int luma_w = picture.width, luma_h = picture.height;
  const int chroma_w = (luma_w + 1) / 2, chroma_h = (luma_h + 1) / 2;
  const std::vector<Tap> luma_x = taps_for(width, luma_w), luma_y = taps_for(height, luma_h);
  const std::vector<Tap> chroma_x = taps_for(width, chroma_w), chroma_y = taps_for(height, chroma_h);
  const bool interleaved = picture.format == AV_PIX_FMT_NV12;
  // A chroma sample's offsets of U and V from its row: interleaved pairs, or two planes.
  std::vector<int> u_at(width), v_at(width), u_next(width), v_next(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    u_at[x] = interleaved ? 2 * chroma_x[x].first : chroma_x[x].first;
    u_next[x] = interleaved ? 2 * chroma_x[x].second : chroma_x[x].second;
    v_at[x] = interleaved ? u_at[x] + 1 : u_at[x];
    v_next[x] = interleaved ? u_next[x] + 1 : u_next[x];
  }
  const std::uint8_t* const u_plane = picture.data[1];
  const std::uint8_t* const v_plane = interleaved ? picture.data[1] : picture.data[2];
  const int u_pitch = picture.linesize[1], v_pitch = interleaved ? picture.linesize[1] : picture.linesize[2];

  constexpr float kUnit = 1.0f / 65536.0f;  // the filtered values' 16 fractional bits
  for (std::uint32_t y = 0; y < height; ++y) {
    const Tap ly = luma_y[y], cy = chroma_y[y];
    const std::uint8_t* const y0 = picture.data[0] + std::ptrdiff_t(ly.first) * picture.linesize[0];
    const std::uint8_t* const y1 = picture.data[0] + std::ptrdiff_t(ly.second) * picture.linesize[0];
    const std::uint8_t* const u0 = u_plane + std::ptrdiff_t(cy.first) * u_pitch;
    const std::uint8_t* const u1 = u_plane + std::ptrdiff_t(cy.second) * u_pitch;
    const std::uint8_t* const v0 = v_plane + std::ptrdiff_t(cy.first) * v_pitch;
    const std::uint8_t* const v1 = v_plane + std::ptrdiff_t(cy.second) * v_pitch;
    std::uint8_t* out = rgba.data() + row_pitch * y;
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      const Tap lx = luma_x[x];
      const std::uint32_t cw = chroma_x[x].weight;
      const std::uint32_t Y = lerp8(lerp8(y0[lx.first], y0[lx.second], lx.weight),
                                    lerp8(y1[lx.first], y1[lx.second], lx.weight), ly.weight);
      const std::uint32_t U = lerp8(lerp8(u0[u_at[x]], u0[u_next[x]], cw), lerp8(u1[u_at[x]], u1[u_next[x]], cw),
                                    cy.weight);
      const std::uint32_t V = lerp8(lerp8(v0[v_at[x]], v0[v_next[x]], cw), lerp8(v1[v_at[x]], v1[v_next[x]], cw),
                                    cy.weight);
      const float yy = (float(Y) * kUnit - 16.0f) / 219.0f;
      const float u = float(U) * kUnit - 128.0f;
      const float v = float(V) * kUnit - 128.0f;
      out[0] = unorm8(yy + 0.00703035761f * v);
      out[1] = unorm8(yy - 0.000836160732f * u - 0.00208973233f * v);
      out[2] = unorm8(yy + 0.00828392897f * u);
      out[3] = 255;
    }
  }
  return {};
}

void shrink_rgba_level(std::span<const std::uint8_t> from, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> to, std::uint32_t to_width, std::uint32_t to_height) {
  const std::vector<Tap> columns = taps_for(to_width, int(width)), rows = taps_for(to_height, int(height));
  const std::size_t pitch = std::size_t(width) * 4;
  for (std::uint32_t y = 0; y < to_height; ++y) {
    const Tap row = rows[y];
    const std::uint8_t* const r0 = from.data() + pitch * std::size_t(row.first);
    const std::uint8_t* const r1 = from.data() + pitch * std::size_t(row.second);
    std::uint8_t* out = to.data() + std::size_t(to_width) * 4 * y;
    for (std::uint32_t x = 0; x < to_width; ++x) {
      const std::size_t a = std::size_t(columns[x].first) * 4, b = std::size_t(columns[x].second) * 4;
      const std::uint32_t w = columns[x].weight;
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint32_t v = lerp8(lerp8(r0[a + k], r0[b + k], w), lerp8(r1[a + k], r1[b + k], w), row.weight);
        *out++ = std::uint8_t((v + 32768) >> 16);
      }
    }
  }
}

}  // namespace skylume
