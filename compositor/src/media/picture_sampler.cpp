#include "compositor/src/media/picture_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace skylume {
namespace {

// The two texels one output position reads and the weight of the second, in 1/256.
// A weight of 0 reads the first texel alone (second == first), so a row or column that needs one
// texel is never fetched twice.
struct Tap {
  int first = 0;
  int second = 0;
  std::uint32_t weight = 0;  // 0..255
};

// The tap for sample point t (texel centres at integers) on an axis of `size` texels.
Tap tap_at(double t, int size) {
  // Beyond one texel outside the picture every index clamps to an edge texel anyway; clamping t
  // first keeps floor() and the int conversion in range for any finite mapping.
  t = std::clamp(t, -1.0, double(size));
  const double base = std::floor(t);
  auto weight = std::uint32_t(std::lround((t - base) * 256.0));
  int first = int(base);
  if (weight == 256) {  // rounds onto the next texel
    ++first;
    weight = 0;
  }
  const int second = weight == 0 ? first : first + 1;
  return {std::clamp(first, 0, size - 1), std::clamp(second, 0, size - 1), weight};
}

// Luma sample point of output pixel x on one axis.
double luma_point(const SampleAxis& axis, int x) { return axis.origin + (x + 0.5) * axis.scale - 0.5; }

// Chroma sample point of the 2 x 2 block whose first output pixel is 2 * i.
double chroma_point(const SampleAxis& axis, int i) { return (axis.origin + (2.0 * i + 1.0) * axis.scale) / 2.0 - 0.5; }

struct ColumnTable {
  std::vector<int> first, second;
  std::vector<std::uint16_t> weight;

  void fill(int count, int size, auto point_of) {
    first.resize(count);
    second.resize(count);
    weight.resize(count);
    for (int k = 0; k < count; ++k) {
      const Tap tap = tap_at(point_of(k), size);
      first[k] = tap.first;
      second[k] = tap.second;
      weight[k] = std::uint16_t(tap.weight);
    }
  }
};

// A source row filtered horizontally: each value is a * (256 - w) + b * w, 8 fractional bits kept
// (at most 255 * 256, a uint16) so that the only rounding is the final one.
using FilteredRow = std::vector<std::uint16_t>;

void filter_luma_row(const std::uint8_t* src, const ColumnTable& cols, std::uint16_t* row) {
  const int count = int(cols.first.size());
  const int* first = cols.first.data();
  const int* second = cols.second.data();
  const std::uint16_t* weight = cols.weight.data();
  for (int k = 0; k < count; ++k) {
    const std::uint32_t w = weight[k];
    row[k] = std::uint16_t(src[first[k]] * (256 - w) + src[second[k]] * w);
  }
}

// Chroma rows come out interleaved (U, V) as the NV12 plane holds them. `u` and `v` point at the
// first sample of each component and `step` is the distance between a component's samples: 1 for
// planar U and V planes, 2 for an interleaved plane.
void filter_chroma_row(const std::uint8_t* u, const std::uint8_t* v, int step, const ColumnTable& cols,
                       std::uint16_t* row) {
  const int count = int(cols.first.size());
  for (int k = 0; k < count; ++k) {
    const std::uint32_t w = cols.weight[k];
    const int a = cols.first[k] * step;
    const int b = cols.second[k] * step;
    row[2 * k] = std::uint16_t(u[a] * (256 - w) + u[b] * w);
    row[2 * k + 1] = std::uint16_t(v[a] * (256 - w) + v[b] * w);
  }
}

// out = round((a * (256 - w) + b * w) / 65536): the vertical half of the filter and the one
// rounding. Plain loop over arrays: the compiler vectorises it.
void blend_rows(const std::uint16_t* __restrict a, const std::uint16_t* __restrict b, std::uint32_t w,
                std::uint8_t* __restrict out, int count) {
  const std::uint32_t wa = 256 - w;
  for (int k = 0; k < count; ++k) out[k] = std::uint8_t((a[k] * wa + b[k] * w + 32768u) >> 16);
}

// Two filtered rows keyed by their source row: enough for any output row, and reused by the next
// output rows that read the same source rows (an enlarged picture, or scale 1 with a fractional
// origin, reads each source row for two output rows).
class RowCache {
public:
  RowCache(int length) {
    for (FilteredRow& row : rows_) row.resize(std::size_t(length));
  }

  // The filtered rows for source rows r0 and r1 (the same pointer when r0 == r1), filling missing
  // ones with `filter(source_row, destination)`.
  template <typename Filter>
  std::pair<const std::uint16_t*, const std::uint16_t*> get(int r0, int r1, Filter&& filter) {
    int s0 = find(r0);
    int s1 = find(r1);
    if (s0 < 0) {
      s0 = s1 == 0 ? 1 : 0;
      load(s0, r0, filter);
    }
    if (r1 == r0) {
      s1 = s0;
    } else if (s1 < 0) {
      s1 = 1 - s0;
      load(s1, r1, filter);
    }
    return {rows_[s0].data(), rows_[s1].data()};
  }

private:
  int find(int r) const {
    for (int s = 0; s < 2; ++s)
      if (keys_[s] == r) return s;
    return -1;
  }
  template <typename Filter>
  void load(int slot, int r, Filter& filter) {
    filter(r, rows_[slot].data());
    keys_[slot] = r;
  }

  FilteredRow rows_[2];
  int keys_[2] = {-1, -1};
};

// The picture's planes as the sampler reads them.
struct Source {
  int width = 0, height = 0;                // luma
  int chroma_width = 0, chroma_height = 0;  // half, rounded up
  const std::uint8_t* luma = nullptr;
  int luma_pitch = 0;
  const std::uint8_t* u = nullptr;  // first U sample
  const std::uint8_t* v = nullptr;  // first V sample
  int u_pitch = 0, v_pitch = 0;
  int chroma_step = 1;  // 1 planar, 2 interleaved
};

Source source_of(const AVFrame& picture) {
  Source s;
  s.width = picture.width;
  s.height = picture.height;
  s.chroma_width = (picture.width + 1) / 2;
  s.chroma_height = (picture.height + 1) / 2;
  s.luma = picture.data[0];
  s.luma_pitch = picture.linesize[0];
  if (picture.format == AV_PIX_FMT_NV12) {
    s.u = picture.data[1];
    s.v = picture.data[1] + 1;
    s.u_pitch = s.v_pitch = picture.linesize[1];
    s.chroma_step = 2;
  } else {
    s.u = picture.data[1];
    s.v = picture.data[2];
    s.u_pitch = picture.linesize[1];
    s.v_pitch = picture.linesize[2];
  }
  return s;
}

void sample_luma(const Source& src, const PictureMapping& m, AVFrame& out, const PixelRect& r) {
  const int width = r.right - r.left;
  ColumnTable cols;
  cols.fill(width, src.width, [&](int k) { return luma_point(m.x, r.left + k); });
  RowCache cache(width);
  auto filter = [&](int row, std::uint16_t* dst) {
    filter_luma_row(src.luma + std::ptrdiff_t(row) * src.luma_pitch, cols, dst);
  };
  for (int y = r.top; y < r.bottom; ++y) {
    const Tap tap = tap_at(luma_point(m.y, y), src.height);
    const auto [a, b] = cache.get(tap.first, tap.second, filter);
    blend_rows(a, b, tap.weight, out.data[0] + std::ptrdiff_t(y) * out.linesize[0] + r.left, width);
  }
}

void sample_chroma(const Source& src, const PictureMapping& m, AVFrame& out, const PixelRect& r) {
  const int left = r.left / 2, count = (r.right - r.left) / 2;
  ColumnTable cols;
  cols.fill(count, src.chroma_width, [&](int k) { return chroma_point(m.x, left + k); });
  RowCache cache(2 * count);
  auto filter = [&](int row, std::uint16_t* dst) {
    filter_chroma_row(src.u + std::ptrdiff_t(row) * src.u_pitch, src.v + std::ptrdiff_t(row) * src.v_pitch,
                      src.chroma_step, cols, dst);
  };
  for (int j = r.top / 2; j < r.bottom / 2; ++j) {
    const Tap tap = tap_at(chroma_point(m.y, j), src.chroma_height);
    const auto [a, b] = cache.get(tap.first, tap.second, filter);
    blend_rows(a, b, tap.weight, out.data[1] + std::ptrdiff_t(j) * out.linesize[1] + 2 * left, 2 * count);
  }
}

platform::Result<void> check_rect(const PixelRect& r, const AVFrame& out) {
  const auto where = [&] { return fmt::format("({}, {})-({}, {})", r.left, r.top, r.right, r.bottom); };
  if (r.left < 0 || r.top < 0 || r.right > out.width || r.bottom > out.height || r.left > r.right ||
      r.top > r.bottom)
    return platform::fail(fmt::format("échantillonnage de l'image : rectangle {} hors de la sortie {}x{}", where(),
                                      out.width, out.height));
  if ((r.left | r.top | r.right | r.bottom) & 1)
    return platform::fail(fmt::format("échantillonnage de l'image : rectangle {} aux coordonnées impaires", where()));
  return {};
}

}  // namespace

bool picture_sampleable(const AVFrame& picture) {
  if (picture.width <= 0 || picture.height <= 0) return false;
  if (picture.data[0] == nullptr || picture.data[1] == nullptr) return false;
  switch (picture.format) {
    case AV_PIX_FMT_NV12: return true;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return picture.data[2] != nullptr;
    default: return false;
  }
}

platform::Result<void> sample_picture(const AVFrame& picture, const PictureMapping& mapping, AVFrame& out,
                                      std::span<const PixelRect> rects) {
  if (!picture_sampleable(picture))
    return platform::fail(fmt::format(
        "échantillonnage de l'image : image illisible (format {}, {}x{} ; attendu yuv420p, yuvj420p ou nv12 "
        "avec ses plans)",
        picture.format, picture.width, picture.height));
  if (out.format != AV_PIX_FMT_NV12 || out.width <= 0 || out.height <= 0 || out.data[0] == nullptr ||
      out.data[1] == nullptr)
    return platform::fail(fmt::format("échantillonnage de l'image : sortie {}x{} au format {}, attendu nv12 avec ses plans",
                                      out.width, out.height, out.format));
  for (const SampleAxis* axis : {&mapping.x, &mapping.y})
    if (!std::isfinite(axis->origin) || !std::isfinite(axis->scale))
      return platform::fail(fmt::format("échantillonnage de l'image : correspondance non finie (origine {}, échelle {})",
                                        axis->origin, axis->scale));
  for (const PixelRect& r : rects)
    if (auto checked = check_rect(r, out); !checked) return checked;

  const Source src = source_of(picture);
  for (const PixelRect& r : rects) {
    if (r.left == r.right || r.top == r.bottom) continue;
    sample_luma(src, mapping, out, r);
    sample_chroma(src, mapping, out, r);
  }
  return {};
}

}  // namespace skylume
