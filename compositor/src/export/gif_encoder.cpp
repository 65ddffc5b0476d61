#include "compositor/src/export/gif_encoder.hpp"

#include <cstdlib>
#include <string>
#include <utility>

namespace skylume::gif {

using platform::Error;
using platform::fail;
using platform::Result;

namespace {

constexpr const char* kCancelledText = "GIF export cancelled";

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

Error gif_export_cancelled() { return Error(kCancelledText); }

bool is_gif_export_cancelled(const Error& error) {
  return error.causes().empty() && error.message() == kCancelledText;
}

std::uint16_t frame_delay(std::uint32_t fps, std::uint64_t index) {
  const std::uint64_t f = fps == 0 ? 1 : fps;
  const auto at = [f](std::uint64_t k) { return (200 * k + f) / (2 * f); };
  const std::uint64_t d = at(index + 1) - at(index);
  if (d == 0) return 1;
  if (d > 65535) return 65535;
  return static_cast<std::uint16_t>(d);
}

Result<void> check_gif_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fail("gif: dimensions must be > 0 (got " + size_text(width, height) + ")");
  if (width > 65535 || height > 65535)
    return fail("gif: dimensions must be at most 65535 (got " + size_text(width, height) + ")");
  return {};
}

Result<void> write_gif_header(GifFileWriter& writer, std::uint16_t width, std::uint16_t height,
                              std::uint16_t loop_count) {
  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put_u16(out, width);
  put_u16(out, height);
  out.insert(out.end(), {0x70, 0x00, 0x00});
  out.insert(out.end(), {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01});
  put_u16(out, loop_count);
  out.push_back(0x00);
  return writer.write(out);
}

void assemble_gif_frame(std::uint32_t width, std::uint32_t height, std::uint16_t delay, const Palette& palette,
                        std::span<const std::uint8_t> lzw, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(8 + 10 + 768 + 1 + lzw.size() + lzw.size() / 255 + 2);
  out.insert(out.end(), {0x21, 0xF9, 0x04, 0x00});
  put_u16(out, delay);
  out.insert(out.end(), {0x00, 0x00});
  out.insert(out.end(), {0x2C, 0x00, 0x00, 0x00, 0x00});
  put_u16(out, static_cast<std::uint16_t>(width));
  put_u16(out, static_cast<std::uint16_t>(height));
  out.push_back(0x87);
  out.insert(out.end(), palette.begin(), palette.end());
  out.push_back(8);
  append_sub_blocks(lzw, out);
}

void GifFrameEncoder::Free::operator()(void* p) const { std::free(p); }

Result<GifFrameEncoder> GifFrameEncoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                bool dither) {
  if (auto ok = check_gif_dimensions(width, height); !ok) return fail(std::move(ok.error()));
  GifFrameEncoder e;
  e.width_ = width;
  e.height_ = height;
  e.fps_ = fps == 0 ? 1 : fps;
  e.dither_ = dither;
  e.pixels_ = std::size_t{width} * height;
  e.indices_.reset(static_cast<std::uint8_t*>(std::calloc(e.pixels_, 1)));
  if (!e.indices_) return fail("gif: cannot allocate frame buffers for " + size_text(width, height));
  if (dither) {
    e.error_floats_ = floyd_steinberg_error_floats(width);
    e.errors_.reset(static_cast<float*>(std::calloc(e.error_floats_, sizeof(float))));
    if (!e.errors_) return fail("gif: cannot allocate frame buffers for " + size_text(width, height));
  }
  return e;
}

Result<void> GifFrameEncoder::encode(std::span<const std::uint8_t> rgba, std::uint64_t index,
                                     GifFileWriter& writer, const std::function<bool()>& cancelled) {
  const std::span<std::uint8_t> indices(indices_.get(), pixels_);
  if (rgba.size() != pixels_ * 4)
    return fail("gif: frame of " + std::to_string(rgba.size()) + " bytes for a " + size_text(width_, height_) +
                " canvas");
  if (index % 30 == 0) palette_ = build_median_cut_palette(rgba);
  if (dither_) {
    map_floyd_steinberg(rgba, width_, height_, palette_, indices, {errors_.get(), error_floats_});
  } else {
    map_nearest(rgba, palette_, indices);
  }
  if (cancelled && cancelled()) return fail(gif_export_cancelled());

  const std::uint16_t delay = frame_delay(fps_, index);
  delay_total_ += delay;

  coder_.encode(indices, lzw_);
  assemble_gif_frame(width_, height_, delay, palette_, lzw_, frame_);
  return writer.write(frame_);
}

}  // namespace skylume::gif
