#pragma once
// The image of a newly shown cursor as a JSON "asset": a PNG data URL with its size, hotspot and a
// guess of whether the cursor is a grabbing hand.
//
// Thread-safety: free functions without shared state; pointrel calls them on its sampler thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.hpp"

namespace pointrel {

inline constexpr std::string_view kOpenHand = "open-hand";
inline constexpr std::string_view kClosedHand = "closed-hand";

// Whether the cursor looks like an open or a closed hand, from its shape alone: a cursor of 24 to 64
// pixels a side whose hotspot sits in the middle band, whose opaque pixels (alpha above 32) are at
// least 90 and fill a hand-sized box reaching into the lower part; "closed-hand" when more than
// 55 % of them lie in the upper half. `argb` holds w * h pixels 0xAARRGGBB, rows top first.
std::optional<std::string_view> classify_hand_cursor(std::span<const std::uint32_t> argb, int w, int h,
                                                     int hotspot_x, int hotspot_y);

// The hand named by a themed cursor's name ("grab"/"openhand", "grabbing"/"closedhand"), if any.
std::optional<std::string_view> hand_from_cursor_name(std::string_view name);

// RFC 4648 base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Backslash-escapes tab, line feed, carriage return, double quote and backslash; every other byte is
// copied unchanged.
std::string escape_json_text(std::string_view text);

// The asset text of a cursor, a compact JSON object:
//   {"id":<handle_text>,"imageDataUrl":"data:image/png;base64,...","width":w,"height":h,
//    "hotspotX":x,"hotspotY":y,"cursorType":"open-hand"|"closed-hand"|null}
// `handle_text` is written as it is, without escaping. `classification` is set (from the cursor's
// name, else its shape) before the image is encoded, so it holds even when encoding fails. Returns
// an empty text when the cursor has no pixels or cannot be encoded.
std::string capture_cursor_asset(const platform::desktop::CursorImage& cursor, std::string_view handle_text,
                                 std::optional<std::string_view>& classification);

}  // namespace pointrel
