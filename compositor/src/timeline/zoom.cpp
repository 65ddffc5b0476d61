#include "compositor/src/timeline/zoom.hpp"

#include <cmath>

#include "compositor/src/timeline/autofocus.hpp"

namespace skylume {
namespace {

using Window = std::array<float, 4>;
constexpr Window kNeutralWindow{0.5f, 0.5f, 0.5f, 0.5f};

// A source time (f32) on the output timeline (f32), through f64.
float to_output(std::span<const SpeedSpan> spans, float t) {
  if (spans.empty()) return t;
  return static_cast<float>(output_time_at(spans, static_cast<double>(t)));
}

float ease_curve(float x) { return (1.0f - (1.0f + 7.0f * x) * std::exp(-7.0f * x)) / 0.9927049f; }

// The rotation window of a region: for an orbit, the window of its cursor-following or fixed focus.
Window region_window(const SceneZoomRegion& r, const RotationPreset& preset,
                     const ZoomCursorContext& cursor, float t) {
  if (preset.tag != RotationPreset::Tag::Orbit) return kNeutralWindow;
  if (r.focusMode && *r.focusMode == "auto") return zoom_window_for_cursor(cursor, t, r.scale);
  return zoom_window_for_focus({r.focusX, r.focusY}, r.scale);
}

Window eased_window(const Window& w, float orbit_weight) {
  Window out;
  for (int i = 0; i < 4; ++i) out[i] = (w[i] - 0.5f) * orbit_weight + 0.5f;
  return out;
}

bool is_fixed(const RotationPreset& p) { return p.tag == RotationPreset::Tag::Fixed; }
bool is_orbit(const RotationPreset& p) { return p.tag == RotationPreset::Tag::Orbit; }
float flag(bool b) { return b ? 1.0f : 0.0f; }

std::array<float, 3> scaled(const std::array<float, 3>& a, float w) {
  return {a[0] * w, a[1] * w, a[2] * w};
}

// Stable insertion sort of indices by start time (plain less-than).
void sort_by_start(std::vector<std::uint64_t>& idx, std::span<const SceneZoomRegion> regions) {
  for (std::size_t i = 1; i < idx.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && regions[idx[j]].startSec < regions[idx[j - 1]].startSec) {
      std::swap(idx[j], idx[j - 1]);
      --j;
    }
  }
}

// Weight of a ramped (not underTrim) region from its output-time start and end and the output
// time t.
float ramped_weight(float scale, float s, float e, float t) {
  float ramp = std::log(std::fmax(scale, 1.0f)) * 0.55f + 0.6f;
  if (t < s - ramp || t > e + ramp) return 0.0f;
  if (s <= t && t <= e) return 1.0f;
  if (t < s) return ease_curve(clampf((t - (s - ramp)) / ramp, 0.0f, 1.0f));
  return 1.0f - ease_curve(clampf((t - e) / ramp, 0.0f, 1.0f));
}

// Transitions from the regions' output-time starts and ends.
std::vector<ZoomTransition> transitions_of(std::span<const SceneZoomRegion> regions,
                                           std::span<const float> start_out,
                                           std::span<const float> end_out) {
  std::vector<std::uint64_t> order;
  order.reserve(regions.size());
  for (std::uint64_t i = 0; i < regions.size(); ++i)
    if (!regions[i].underTrim) order.push_back(i);
  sort_by_start(order, regions);
  std::vector<ZoomTransition> out;
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    float a = end_out[order[k]];
    float b = start_out[order[k + 1]];
    if (b - a <= 1.5f) out.push_back({order[k], order[k + 1], a, a + 1.0f});
  }
  return out;
}

}  // namespace

RotationPreset parse_rotation_preset(const std::optional<std::string>& rotation) {
  if (!rotation) return {};
  const std::string& r = *rotation;
  if (r == "left" || r == "iso") return {RotationPreset::Tag::Fixed, {-12.0f, -18.0f, -2.0f}};
  if (r == "right") return {RotationPreset::Tag::Fixed, {-12.0f, 18.0f, 2.0f}};
  if (r == "orbit") return {RotationPreset::Tag::Orbit, {}};
  return {};
}

float cubic_bezier_ease(float x1, float y1, float x2, float p) {
  p = clampf(p, 0.0f, 1.0f);
  auto X = [&](float s) {
    float u = 1.0f - s;
    return 3.0f * x1 * s * u * u + 3.0f * x2 * s * s * u + s * s * s;
  };
  auto dX = [&](float s) {
    float u = 1.0f - s;
    return 3.0f * x1 * u * u + 6.0f * (x2 - x1) * s * u + 3.0f * (1.0f - x2) * s * s;
  };
  float s = p;
  for (int i = 0; i < 8; ++i) {
    float r = X(s) - p;
    if (std::fabs(r) < 1e-6f) break;
    float d = dX(s);
    if (std::fabs(d) < 1e-6f) break;
    s -= r / d;
  }
  s = clampf(s, 0.0f, 1.0f);
  float lo = 0.0f, hi = 1.0f;
  for (int i = 0; i < 10; ++i) {
    float x = X(s);
    if (std::fabs(x - p) < 1e-6f) break;
    if (x < p) lo = s;
    else hi = s;
    s = (lo + hi) / 2.0f;
  }
  float u = 1.0f - s;
  return 3.0f * y1 * s * u * u + 3.0f * s * s * u + s * s * s;
}

float zoom_region_weight(const SceneZoomRegion& region, float t, std::span<const SpeedSpan> spans) {
  float s = static_cast<float>(region.startSec);
  float e = static_cast<float>(region.endSec);
  if (region.underTrim) return (s <= t && t < e) ? 1.0f : 0.0f;
  return ramped_weight(region.scale, to_output(spans, s), to_output(spans, e), to_output(spans, t));
}

std::vector<ZoomTransition> zoom_transitions(std::span<const SceneZoomRegion> regions,
                                             std::span<const SpeedSpan> spans) {
  std::vector<float> start_out(regions.size()), end_out(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    start_out[i] = to_output(spans, static_cast<float>(regions[i].startSec));
    end_out[i] = to_output(spans, static_cast<float>(regions[i].endSec));
  }
  return transitions_of(regions, start_out, end_out);
}

std::array<float, 4> zoom_window_for_focus(Vec2 focus, float scale) {
  float s = std::fmax(scale, 1.0f);
  float m = std::fmax(0.5f - 0.5f / s, 0.0f);
  float fx = clampf(focus.x, 0.0f, 1.0f);
  float fy = clampf(focus.y, 0.0f, 1.0f);
  return {clampf(fx, 0.5f - m, 0.5f + m), clampf(fy, 0.5f - m, 0.5f + m), fx, fy};
}

std::array<float, 4> zoom_window_for_cursor(const ZoomCursorContext& cursor, float t, float scale) {
  if (!cursor.track || cursor.track->positions.empty()) return kNeutralWindow;
  const auto& raw = cursor.track->positions;
  float s = std::fmax(scale, 1.0f);
  float m = std::fmax(0.5f - 0.5f / s, 0.0f);
  float w = std::fmax(cursor.x1 - cursor.x0, 1e-6f);
  float h = std::fmax(cursor.y1 - cursor.y0, 1e-6f);
  float sum_w = 0, cx = 0, cy = 0, px = 0, py = 0;
  for (int k = 1; k <= 120; ++k) {
    float tau = static_cast<float>(k) * 0.016666668f;
    float weight = tau * std::exp(-5.0f * tau);
    // A clip whose end lies before its start makes the bounds cross: the clamp then gives the end.
    float at = clampf(t + 0.25f - tau, cursor.clip_start, cursor.clip_end);
    Vec2 p = *sample_position(raw, at);
    p.x = clampf((p.x - cursor.x0) / w, 0.0f, 1.0f);
    p.y = clampf((p.y - cursor.y0) / h, 0.0f, 1.0f);
    float c_x = clampf(p.x, 0.5f - m, 0.5f + m);
    float c_y = clampf(p.y, 0.5f - m, 0.5f + m);
    sum_w += weight;
    cx += weight * c_x;
    cy += weight * c_y;
    px += weight * p.x;
    py += weight * p.y;
  }
  return {cx / sum_w, cy / sum_w, px / sum_w, py / sum_w};
}

ZoomState zoom_state_at(std::span<const SceneZoomRegion> regions, float t, const CursorTrack* track,
                        const ZoomCursorContext& cursor, std::span<const SpeedSpan> spans) {
  ZoomState state;
  if (regions.empty()) return state;
  // Every region's start and end on the output timeline, mapped once for this evaluation.
  std::vector<float> start_out(regions.size()), end_out(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    start_out[i] = to_output(spans, static_cast<float>(regions[i].startSec));
    end_out[i] = to_output(spans, static_cast<float>(regions[i].endSec));
  }
  const auto transitions = transitions_of(regions, start_out, end_out);
  const float t_out = to_output(spans, t);

  // A glide between two chained regions.
  for (const auto& tr : transitions) {
    if (!(tr.window_start <= t_out && t_out <= tr.window_end)) continue;
    const auto& A = regions[tr.from];
    const auto& B = regions[tr.to];
    float p = clampf((t_out - tr.window_start) / std::fmax(tr.window_end - tr.window_start, 0.001f),
                     0.0f, 1.0f);
    float g = cubic_bezier_ease(0.1f, 0.0f, 0.2f, p);
    Vec2 fa = auto_focus_at(A, t, track, spans);
    Vec2 fb = auto_focus_at(B, t, track, spans);
    RotationPreset ra = parse_rotation_preset(A.rotation);
    RotationPreset rb = parse_rotation_preset(B.rotation);
    state.focus = {fa.x + g * (fb.x - fa.x), fa.y + g * (fb.y - fa.y)};
    state.weight = 1.0f;
    float a = std::fmax(A.scale, 0.001f);
    float b = std::fmax(B.scale, 0.001f);
    state.scale = a * std::pow(b / a, g);
    bool same = (ra.tag == rb.tag && !(is_fixed(ra) && is_fixed(rb))) ||
                (is_fixed(ra) && is_fixed(rb) && ra.angles == rb.angles);
    float dip = same ? 1.0f : 1.0f - 4.0f * g * (1.0f - g);
    if ((is_fixed(ra) && is_orbit(rb)) || (is_orbit(ra) && is_fixed(rb))) {
      float wa = std::fmax(1.0f - 2.0f * g, 0.0f);
      float wb = std::fmax(2.0f * g - 1.0f, 0.0f);
      std::array<float, 3> from_a = scaled(ra.angles, wa);
      bool a_counts = is_fixed(ra) && (from_a[0] != 0.0f || from_a[1] != 0.0f || from_a[2] != 0.0f);
      state.fixed_angles = a_counts ? from_a : scaled(rb.angles, wb);
      state.orbit_weight = wa * flag(is_orbit(ra)) + wb * flag(is_orbit(rb));
    } else {
      std::array<float, 3> pa = is_fixed(ra) ? ra.angles : std::array<float, 3>{};
      std::array<float, 3> pb = is_fixed(rb) ? rb.angles : std::array<float, 3>{};
      for (int i = 0; i < 3; ++i) state.fixed_angles[i] = pa[i] + g * (pb[i] - pa[i]);
      state.orbit_weight = flag(is_orbit(ra)) + g * (flag(is_orbit(rb)) - flag(is_orbit(ra)));
    }
    state.fixed_weight = dip * (flag(is_fixed(ra)) + g * (flag(is_fixed(rb)) - flag(is_fixed(ra))));
    Window wa_win = region_window(A, ra, cursor, t);
    Window wb_win = region_window(B, rb, cursor, t);
    Window mixed;
    for (int i = 0; i < 4; ++i) mixed[i] = wa_win[i] + g * (wb_win[i] - wa_win[i]);
    state.orbit_window = eased_window(mixed, state.orbit_weight);
    return state;
  }

  // Holding on the next region after a glide, until it starts.
  for (const auto& tr : transitions) {
    const auto& B = regions[tr.to];
    if (!(tr.window_end < t_out && static_cast<float>(B.startSec) > t)) continue;
    RotationPreset rb = parse_rotation_preset(B.rotation);
    state.focus = auto_focus_at(B, t, track, spans);
    state.scale = B.scale;
    state.weight = 1.0f;
    state.fixed_angles = is_fixed(rb) ? rb.angles : std::array<float, 3>{};
    state.fixed_weight = flag(is_fixed(rb));
    state.orbit_weight = flag(is_orbit(rb));
    state.orbit_window = eased_window(region_window(B, rb, cursor, t), state.orbit_weight);
    return state;
  }

  // The strongest region. Out of the competition: A of a transition once t is past its end, and
  // B of a transition until its window has ended.
  std::vector<bool> excluded(regions.size(), false);
  for (const auto& tr : transitions) {
    if (t > static_cast<float>(regions[tr.from].endSec)) excluded[tr.from] = true;
    if (tr.window_end > t_out) excluded[tr.to] = true;
  }
  std::optional<std::uint64_t> winner;
  float best = 0.0f;
  for (std::uint64_t i = 0; i < regions.size(); ++i) {
    if (excluded[i]) continue;
    const auto& r = regions[i];
    float w = r.underTrim ? zoom_region_weight(r, t, spans)  // a step in source time, no mapping
                          : ramped_weight(r.scale, start_out[i], end_out[i], t_out);
    if (!(w > 0.0f)) continue;
    if (!winner || w > best || (w == best && r.startSec > regions[*winner].startSec)) {
      winner = i;
      best = w;
    }
  }
  if (!winner) return state;

  const auto& R = regions[*winner];
  const float w = best;
  RotationPreset rr = parse_rotation_preset(R.rotation);
  Vec2 f = auto_focus_at(R, t, track, spans);
  float s = std::pow(std::fmax(R.scale, 0.001f), w);
  float d = std::fmax(s, 0.001f);
  state.focus = {f.x - (1.0f - w) * (f.x - 0.5f) / d, f.y - (1.0f - w) * (f.y - 0.5f) / d};
  state.scale = s;
  state.weight = w;
  state.fixed_angles = is_fixed(rr) ? scaled(rr.angles, w) : std::array<float, 3>{};
  state.fixed_weight = is_fixed(rr) ? w : 0.0f;
  state.orbit_weight = is_orbit(rr) ? w : 0.0f;
  state.orbit_window = eased_window(region_window(R, rr, cursor, t), state.orbit_weight);
  return state;
}

}  // namespace skylume
