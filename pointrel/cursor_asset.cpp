#include "pointrel/cursor_asset.hpp"

#include <algorithm>

#include "platform/image/image.hpp"

namespace pointrel {

std::optional<std::string_view> classify_hand_cursor(std::span<const std::uint32_t> argb, int w, int h,
                                                     int hotspot_x, int hotspot_y) {
  if (w < 24 || w > 64 || h < 24 || h > 64) return std::nullopt;
  if (argb.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) return std::nullopt;
  const double dw = w, dh = h;
  if (hotspot_x < 0.25 * dw || hotspot_x > 0.75 * dw) return std::nullopt;
  if (hotspot_y < 0.15 * dh || hotspot_y > 0.55 * dh) return std::nullopt;

  long count = 0, top_count = 0;
  int min_x = w, max_x = -1, min_y = h, max_y = -1;
  for (int y = 0; y < h; ++y) {
    const std::uint32_t* row = argb.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      if ((row[x] >> 24) <= 32) continue;
      ++count;
      if (y < h / 2) ++top_count;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (count < 90 || max_x < min_x || max_y < min_y) return std::nullopt;

  const double box_w = max_x - min_x + 1;
  if (box_w < 0.35 * dw || box_w > 0.9 * dw) return std::nullopt;
  const double box_h = max_y - min_y + 1;
  if (box_h < 0.45 * dh || box_h > dh) return std::nullopt;
  if (min_y > 0.45 * dh || max_y < 0.65 * dh) return std::nullopt;

  return static_cast<double>(top_count) > 0.55 * static_cast<double>(count) ? kClosedHand : kOpenHand;
}

std::optional<std::string_view> hand_from_cursor_name(std::string_view name) {
  if (name == "grab" || name == "openhand") return kOpenHand;
  if (name == "grabbing" || name == "closedhand") return kClosedHand;
  return std::nullopt;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string escape_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// XFixes hands out premultiplied colour; PNG stores straight alpha.
platform::image::RgbaImage unpremultiply(const platform::desktop::CursorImage& cursor) {
  platform::image::RgbaImage image(cursor.width, cursor.height);
  std::uint8_t* out = image.pixels.data();
  for (const std::uint32_t px : cursor.argb) {
    const std::uint32_t a = px >> 24;
    std::uint32_t rgb[3] = {(px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff};
    for (std::uint32_t& c : rgb) {
      if (a == 0) c = 0;
      else if (a < 255) c = std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
    }
    out[0] = static_cast<std::uint8_t>(rgb[0]);
    out[1] = static_cast<std::uint8_t>(rgb[1]);
    out[2] = static_cast<std::uint8_t>(rgb[2]);
    out[3] = static_cast<std::uint8_t>(a);
    out += 4;
  }
  return image;
}

}  // namespace

std::string capture_cursor_asset(const platform::desktop::CursorImage& cursor, std::string_view handle_text,
                                 std::optional<std::string_view>& classification) {
  classification.reset();
  const int w = static_cast<int>(cursor.width), h = static_cast<int>(cursor.height);
  if (w <= 0 || h <= 0 || cursor.argb.size() != std::size_t{cursor.width} * cursor.height) return {};

  classification = hand_from_cursor_name(cursor.name);
  if (!classification)
    classification = classify_hand_cursor(cursor.argb, w, h, cursor.hotspot_x, cursor.hotspot_y);

  auto png = platform::image::encode_png(unpremultiply(cursor));
  if (!png || png->empty()) return {};

  std::string asset;
  asset.reserve(png->size() * 4 / 3 + 200);
  asset += "{\"id\":\"";
  asset += handle_text;
  asset += "\",\"imageDataUrl\":\"";
  asset += escape_json_text("data:image/png;base64," + base64_encode(*png));
  asset += "\",\"width\":" + std::to_string(w);
  asset += ",\"height\":" + std::to_string(h);
  asset += ",\"hotspotX\":" + std::to_string(cursor.hotspot_x);
  asset += ",\"hotspotY\":" + std::to_string(cursor.hotspot_y);
  asset += ",\"cursorType\":";
  if (classification) {
    asset += '"';
    asset += *classification;
    asset += '"';
  } else {
    asset += "null";
  }
  asset += '}';
  return asset;
}

}  // namespace pointrel
