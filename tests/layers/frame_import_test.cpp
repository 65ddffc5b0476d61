// Decoded frame import: the private NV12 copy per decoder texture, its luma and chroma views, the
// slice copy on every import, and the error cases.

#include <gtest/gtest.h>

#include <cstring>

#include "compositor/src/frame/core/frame_import.hpp"
#include "tests/layers/layers_fixture.hpp"

namespace layers_test {
namespace {

constexpr float kTol = 2.5f / 255.0f;

Rgba video_colour_at_centre(Canvas& canvas, const skylume::FrameViews& views) {
  Layer layer = full_layer(0);
  layer.color = {0, 0, 0, 1};
  layer.mb = {1, 0, 0, 0};
  return canvas.draw(layer, {views.luma, views.chroma}).at(32, 32);
}

Nv12 flat_video(gpu::Device& device, std::uint8_t y, std::uint8_t u, std::uint8_t v,
                gpu::Usage usage = gpu::Usage::default_, std::uint32_t slices = 1,
                std::uint32_t size = 16) {
  return make_nv12(
      device, size, size, [=](std::uint32_t, std::uint32_t) { return y; },
      [=](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 2>{u, v}; }, usage, slices);
}

TEST(FrameImport, FrameWithoutTextureFails) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  skylume::FrameTextureCache cache;
  auto views = skylume::import_decoded_frame(canvas->device, cache, skylume::GpuFrame{});
  ASSERT_FALSE(views.has_value());
  EXPECT_EQ(views.error().text(), "frame has no D3D11 texture");
  EXPECT_TRUE(cache.empty());
}

TEST(FrameImport, CopiesTheFramesSliceAndRefusesOneOutsideTheArray) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  // Two slices: slice s has luma 100 + 40 s.
  const Nv12 pool = flat_video(canvas->device, 100, 90, 200, gpu::Usage::default_, 2);
  skylume::FrameTextureCache cache;
  skylume::GpuFrame frame{pool.texture, 1, 16, 16};
  auto views = skylume::import_decoded_frame(canvas->device, cache, frame);
  ASSERT_TRUE(views.has_value()) << views.error().text();
  const auto rgb = nv12_rgb(140, 90, 200);
  expect_near_rgba(video_colour_at_centre(*canvas, *views), {rgb[0], rgb[1], rgb[2], 1}, kTol, "slice 1");

  // The private texture: the decoder's size and format, one slice, shader resource only.
  ASSERT_EQ(cache.size(), 1u);
  const auto& entry = cache.begin()->second;
  const gpu::TextureDesc& desc = gpu::describe(*entry.texture);
  EXPECT_EQ(desc.width, 16u);
  EXPECT_EQ(desc.height, 16u);
  EXPECT_EQ(desc.format, gpu::Format::nv12);
  EXPECT_EQ(desc.array_size, 1u);
  EXPECT_EQ(desc.mip_levels, 1u);
  EXPECT_EQ(desc.usage, gpu::Usage::default_);
  EXPECT_EQ(desc.bind_flags, gpu::bind_shader_resource);

  frame.slice = 2;
  auto outside = skylume::import_decoded_frame(canvas->device, cache, frame);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "frame slice 2 is outside the decoder texture's 2 slices");
  EXPECT_EQ(cache.begin()->second.texture, entry.texture) << "the cache is untouched";

  frame.slice = 0;
  auto first = skylume::import_decoded_frame(canvas->device, cache, frame);
  ASSERT_TRUE(first.has_value());
  const auto rgb0 = nv12_rgb(100, 90, 200);
  expect_near_rgba(video_colour_at_centre(*canvas, *first), {rgb0[0], rgb0[1], rgb0[2], 1}, kTol, "slice 0");
}

TEST(FrameImport, ReusesTheEntryAndCopiesEveryFrame) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  // A dynamic texture rewritten between frames, as the software decoder does.
  const Nv12 decoder = flat_video(canvas->device, 60, 128, 128, gpu::Usage::dynamic);
  skylume::FrameTextureCache cache;
  const skylume::GpuFrame frame{decoder.texture, 0, 16, 16};
  auto first = skylume::import_decoded_frame(canvas->device, cache, frame);
  ASSERT_TRUE(first.has_value());
  const auto before = video_colour_at_centre(*canvas, *first);

  auto mapped = canvas->device.map(decoder.texture, 0, gpu::MapType::write_discard);
  ASSERT_TRUE(mapped.has_value());
  auto* bytes = static_cast<std::uint8_t*>(mapped->data);
  for (std::uint32_t y = 0; y < 16; ++y) std::memset(bytes + y * mapped->row_pitch, 200, 16);
  for (std::uint32_t y = 0; y < 8; ++y) std::memset(bytes + (16 + y) * mapped->row_pitch, 128, 16);
  canvas->device.unmap(decoder.texture, 0);

  auto second = skylume::import_decoded_frame(canvas->device, cache, frame);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->luma, second->luma);
  EXPECT_EQ(first->chroma, second->chroma);
  EXPECT_EQ(cache.size(), 1u);
  const auto rgb_before = nv12_rgb(60, 128, 128), rgb_after = nv12_rgb(200, 128, 128);
  expect_near_rgba(before, {rgb_before[0], rgb_before[1], rgb_before[2], 1}, kTol, "first frame");
  expect_near_rgba(video_colour_at_centre(*canvas, *second), {rgb_after[0], rgb_after[1], rgb_after[2], 1},
                   kTol, "second frame");
}

TEST(FrameImport, RemakesAnEntryWhoseSizeNoLongerMatches) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 decoder = flat_video(canvas->device, 120, 128, 128, gpu::Usage::default_, 1, 32);
  skylume::FrameTextureCache cache;
  // A stale entry of another size under the decoder texture's key.
  const Nv12 small = flat_video(canvas->device, 20, 128, 128);
  cache[decoder.texture] = skylume::FrameTextures{small.texture, small.luma, small.chroma};
  auto views = skylume::import_decoded_frame(canvas->device, cache, skylume::GpuFrame{decoder.texture, 0, 32, 32});
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.at(decoder.texture).texture, small.texture);
  EXPECT_EQ(gpu::describe(*cache.at(decoder.texture).texture).width, 32u);
  const auto rgb = nv12_rgb(120, 128, 128);
  expect_near_rgba(video_colour_at_centre(*canvas, *views), {rgb[0], rgb[1], rgb[2], 1}, kTol, "new entry");
}

TEST(FrameImport, CreationFailureKeepsTheCache) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 decoder = flat_video(canvas->device, 120, 128, 128);
  skylume::FrameTextureCache cache;
  for (std::uint32_t at : {1u, 2u, 3u}) {  // the texture, the luma view, the chroma view
    canvas->device.inject_faults({at, 0, gpu::hr::out_of_memory});
    auto views = skylume::import_decoded_frame(canvas->device, cache, skylume::GpuFrame{decoder.texture, 0, 16, 16});
    canvas->device.inject_faults({});
    ASSERT_FALSE(views.has_value()) << "failure at creation " << at;
    EXPECT_NE(views.error().text().find("(0x8007000E)"), std::string::npos) << views.error().text();
    EXPECT_TRUE(cache.empty());
  }
  EXPECT_TRUE(skylume::import_decoded_frame(canvas->device, cache, skylume::GpuFrame{decoder.texture, 0, 16, 16})
                  .has_value());
}

}  // namespace
}  // namespace layers_test
