#include "compositor/src/frame/cursor/cursor_sdf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace skylume {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One 5-tap box pass over `count` values spaced `stride` apart, indices clamped to the ends.
void box5(float* first, std::size_t count, std::size_t stride, std::vector<float>& copy) {
  copy.resize(count);
  for (std::size_t i = 0; i < count; ++i) copy[i] = first[i * stride];
  const auto at = [&](std::ptrdiff_t i) {
    return copy[std::size_t(std::clamp<std::ptrdiff_t>(i, 0, std::ptrdiff_t(count) - 1))];
  };
  for (std::size_t i = 0; i < count; ++i) {
    const auto k = std::ptrdiff_t(i);
    first[i * stride] = (at(k - 2) + at(k - 1) + at(k) + at(k + 1) + at(k + 2)) / 5.0f;
  }
}

}  // namespace

void distance_transform_1d(std::span<const double> f, std::span<double> out, std::span<int> v,
                           std::span<double> z) {
  const int n = int(f.size());
  int k = -1;
  for (int q = 0; q < n; ++q) {
    if (!std::isfinite(f[q])) continue;
    if (k < 0) {
      k = 0;
      v[0] = q;
      z[0] = -kInf;
      z[1] = kInf;
      continue;
    }
    double s = 0;
    while (true) {
      const int p = v[k];
      s = ((f[q] + double(q) * q) - (f[p] + double(p) * p)) / (2.0 * q - 2.0 * p);
      if (s <= z[k] && k > 0) {
        --k;
        continue;
      }
      break;
    }
    if (s <= z[k]) {  // k == 0 and the new parabola is lower everywhere
      v[0] = q;
      z[0] = -kInf;
      z[1] = kInf;
      continue;
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = kInf;
  }
  if (k < 0) {
    std::fill(out.begin(), out.end(), kInf);
    return;
  }
  int j = 0;
  for (int q = 0; q < n; ++q) {
    while (j < k && z[j + 1] < q) ++j;
    const double d = double(q) - v[j];
    out[q] = d * d + f[v[j]];
  }
}

std::vector<double> distance_transform(std::span<const std::uint8_t> mask, std::uint32_t width,
                                       std::uint32_t height) {
  const std::size_t w = width, h = height;
  std::vector<double> d(w * h);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = mask[i] ? 0.0 : kInf;
  const std::size_t n = std::max(w, h);
  std::vector<double> f(n), out(n), z(n + 1);
  std::vector<int> v(n);
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t y = 0; y < h; ++y) f[y] = d[y * w + x];
    distance_transform_1d(std::span(f).first(h), std::span(out).first(h), v, z);
    for (std::size_t y = 0; y < h; ++y) d[y * w + x] = out[y];
  }
  for (std::size_t y = 0; y < h; ++y) {
    std::copy_n(d.begin() + std::ptrdiff_t(y * w), w, f.begin());
    distance_transform_1d(std::span(f).first(w), std::span(out).first(w), v, z);
    std::copy_n(out.begin(), w, d.begin() + std::ptrdiff_t(y * w));
  }
  return d;
}

platform::Result<SpriteField> build_sprite_field(const platform::image::RgbaImage& sprite,
                                                 std::uint32_t max_side) {
  const std::uint32_t sw = sprite.width, sh = sprite.height;
  if (std::uint64_t{sw} * sh * 4 != sprite.pixels.size()) {
    return platform::fail("image de curseur incohérente");
  }
  const std::uint64_t w1 = std::max<std::uint32_t>(sw, 1), h1 = std::max<std::uint32_t>(sh, 1);
  if (w1 * 4 > max_side || h1 * 4 > max_side) {
    return platform::fail("champ de distance de " + std::to_string(w1 * 4) + "x" +
                          std::to_string(h1 * 4) + " au-delà de la limite de " +
                          std::to_string(max_side));
  }
  const std::size_t W4 = std::size_t(w1) * 4, H4 = std::size_t(h1) * 4;
  const std::size_t MW = W4 + 4, MH = H4 + 4;
  std::vector<std::uint8_t> mask(MW * MH, 0);
  const auto alpha = [&](std::size_t x, std::size_t y) -> float {
    if (sw == 0 || sh == 0) return 0.0f;
    return sprite.pixels[(y * sw + x) * 4 + 3] / 255.0f;
  };
  for (std::size_t i = 0; i < H4; ++i) {
    const float sy = (float(i) + 0.5f) * 0.25f - 0.5f;
    const float fy0 = std::floor(sy), fy = sy - fy0;
    const auto y0 = std::size_t(std::clamp<float>(fy0, 0.0f, float(h1 - 1)));
    const auto y1 = std::size_t(std::clamp<float>(fy0 + 1, 0.0f, float(h1 - 1)));
    for (std::size_t j = 0; j < W4; ++j) {
      const float sx = (float(j) + 0.5f) * 0.25f - 0.5f;
      const float fx0 = std::floor(sx), fx = sx - fx0;
      const auto x0 = std::size_t(std::clamp<float>(fx0, 0.0f, float(w1 - 1)));
      const auto x1 = std::size_t(std::clamp<float>(fx0 + 1, 0.0f, float(w1 - 1)));
      const float value = (alpha(x1, y1) * fx + alpha(x0, y1) * (1 - fx)) * fy +
                          (alpha(x1, y0) * fx + alpha(x0, y0) * (1 - fx)) * (1 - fy);
      mask[(i + 2) * MW + j + 2] = value >= 0.5f ? 1 : 0;
    }
  }
  const std::vector<double> to_inside = distance_transform(mask, std::uint32_t(MW), std::uint32_t(MH));
  for (auto& m : mask) m ^= 1;
  const std::vector<double> to_outside = distance_transform(mask, std::uint32_t(MW), std::uint32_t(MH));

  SpriteField field;
  field.width = std::uint32_t(W4);
  field.height = std::uint32_t(H4);
  field.values.resize(W4 * H4);
  const double m = double(std::max(w1, h1));
  field.aspect = {float(double(w1) / m), float(double(h1) / m)};
  const float scale = float(1.0 / (4.0 * m));
  std::size_t top_row = H4;
  for (std::size_t i = 0; i < H4; ++i) {
    for (std::size_t j = 0; j < W4; ++j) {
      const std::size_t c = (i + 2) * MW + j + 2;
      double s;
      if (mask[c] == 0) {  // inverted: 0 marks an inside cell now
        s = 0.5 - std::sqrt(to_outside[c]);
        top_row = std::min(top_row, i);
      } else {
        s = std::min(std::sqrt(to_inside[c]), double(MW + MH)) - 0.5;
      }
      field.values[i * W4 + j] = float(s) * scale;
    }
  }
  field.top = top_row < H4 ? float(top_row) / float(H4) : 1.0f;
  std::vector<float> copy;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < H4; ++i) box5(field.values.data() + i * W4, W4, 1, copy);
    for (std::size_t j = 0; j < W4; ++j) box5(field.values.data() + j, H4, W4, copy);
  }
  return field;
}

std::uint16_t half_from_float_truncated(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = std::uint16_t((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  const std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 0xFF) return std::uint16_t(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
  const int e = int(exponent) - 127;
  if (e < -14) return sign;
  if (e >= 16) return std::uint16_t(sign | 0x7C00u);
  return std::uint16_t(sign | std::uint32_t(e + 15) << 10 | (mantissa >> 13));
}

}  // namespace skylume
