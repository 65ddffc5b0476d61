#pragma once
// Colour, gradient and data-URL texts of the scene turned into drawing data.
//
// None of these functions fails with an error: a text that does not parse gives no value and each
// caller falls back to its own default (a default colour, the text read as a file path).
// Thread-safety: pure functions, callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compositor/src/timeline/layer.hpp"

namespace skylume {

// r, g, b, a in [0, 1], straight (not premultiplied) alpha.
using Color = std::array<float, 4>;

// One stop as the gradient shader reads it: r·a, g·a, b·a (premultiplied; the alpha itself is not
// kept) and the offset in [0, 1].
using GradientStop = std::array<float, 4>;

// Reads a colour text: "transparent" (any letter case), the functional forms rgb(...) / rgba(...)
// with three or four decimal parts (channels 0..255, alpha 0..1; both names take both counts),
// or hex: any number of leading '#', then 3 hex digits or 6 characters in pairs. White space
// around the text is ignored. Out-of-range values give nothing; nothing is clamped.
std::optional<Color> parse_color(std::string_view text);

// Reads the stop colours and offsets of a gradient into exactly four premultiplied stops.
// Offsets are used only when there are as many as there are stop texts; otherwise the stops are
// spread evenly. Unreadable colours are skipped; with none readable the result is one stop of the
// fallback's r, g, b (not premultiplied) at 0. Longer lists are thinned by dropping the interior
// stop that deviates least from its neighbours' interpolation; shorter ones repeat the last stop.
std::array<GradientStop, 4> gradient_stops(std::span<const std::string> stops,
                                           std::span<const float> offsets, const Color& fallback);

// The same stops inside a mode-5 Layer: color = stop 0, src_prev = stop 1, dst_prev = stop 2,
// src = stop 3, every other field 0. The caller completes dst, fx and mb before drawing.
Layer build_gradient_stops(std::span<const std::string> stops, std::span<const float> offsets,
                           const Color& fallback);

// The bytes of a base64 data URL ("data:<header>,<payload>" whose header contains "base64"), or
// nothing when the text is not one (the caller then reads it as a file path). Decoding is lenient:
// bytes outside the base64 alphabet are skipped and trailing bits dropped; it never fails once
// the header qualifies.
std::optional<std::vector<std::uint8_t>> decode_data_url(std::string_view text);
// Whether decode_data_url gives bytes for the text (its header alone is looked at).
bool is_data_url(std::string_view text);

}  // namespace skylume
