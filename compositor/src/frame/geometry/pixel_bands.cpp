#include "compositor/src/frame/geometry/pixel_bands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "compositor/src/frame/geometry/convex_polygons.hpp"

namespace skylume {
namespace {

// The rows of a band: a sixteenth of the target's height, 8 to 64 (each band is a draw).
std::uint32_t band_rows(std::uint32_t height) { return std::clamp(height / 16u, 8u, 64u); }

// Adds a band's box, joined to the box above it when they have the same columns.
void add_band(BoxSet& bands, const gpu::Box& box) {
  if (!bands.empty()) {
    gpu::Box& last = bands.back();
    if (last.left == box.left && last.right == box.right && last.bottom == box.top) {
      last.bottom = box.bottom;
      return;
    }
  }
  bands.push_back(box);
}

}  // namespace

std::optional<BoxSet> bands_over_convex(std::span<const Point2> points, double margin,
                                        std::uint32_t width, std::uint32_t height) {
  const auto hull = convex_hull(points);
  if (!hull) return std::nullopt;
  BoxSet bands;
  if (hull->empty()) return bands;
  const std::uint32_t rows = band_rows(height);
  for (std::uint32_t y0 = 0; y0 < height; y0 += rows) {
    const std::uint32_t y1 = std::min(y0 + rows, height);
    const double top = double(y0) - margin, bottom = double(y1) + margin;
    // The hull cut to the band's rows: its corners between them and where its edges cross them.
    double left = std::numeric_limits<double>::max(), right = std::numeric_limits<double>::lowest();
    for (const auto& q : *hull) {
      if (q[1] >= top && q[1] <= bottom) left = std::min(left, q[0]), right = std::max(right, q[0]);
    }
    for (const double y : {top, bottom}) {
      if (const auto span = row_span(*hull, y)) left = std::min(left, (*span)[0]), right = std::max(right, (*span)[1]);
    }
    if (!(right >= left)) continue;
    const double x0 = std::max(std::floor(left - margin), 0.0), x1 = std::min(std::ceil(right + margin), double(width));
    if (x1 > x0) add_band(bands, gpu::Box{std::uint32_t(x0), y0, std::uint32_t(x1), y1});
  }
  return bands;
}

BoxSet bands_inside_convex(std::span<const Point2> points, double margin, std::uint32_t width,
                           std::uint32_t height, std::uint32_t rows_asked) {
  const auto hull = convex_hull(points);
  BoxSet bands;
  if (!hull || hull->size() < 3) return bands;
  // The rows the polygon spans, `margin` in.
  double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
  for (const auto& q : *hull) low = std::min(low, q[1]), high = std::max(high, q[1]);
  const double first = std::max(std::ceil(low + margin), 0.0), last = std::min(std::floor(high - margin), double(height));
  const std::uint32_t rows = rows_asked > 0 ? rows_asked : band_rows(height);
  for (std::uint32_t b0 = 0; b0 < height; b0 += rows) {
    const double y0 = std::max(double(b0), first), y1 = std::min(double(std::min(b0 + rows, height)), last);
    if (!(y1 > y0)) continue;
    // The band's pixels, `margin` around, lie inside when the rows above and below them cross the
    // polygon over their width (the polygon is convex).
    const auto top = row_span(*hull, y0 - margin), bottom = row_span(*hull, y1 + margin);
    if (!top || !bottom) continue;
    const double x0 = std::max(std::ceil(std::max((*top)[0], (*bottom)[0]) + margin), 0.0);
    const double x1 = std::min(std::floor(std::min((*top)[1], (*bottom)[1]) - margin), double(width));
    if (x1 > x0) add_band(bands, gpu::Box{std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1), std::uint32_t(y1)});
  }
  return bands;
}

}  // namespace skylume
