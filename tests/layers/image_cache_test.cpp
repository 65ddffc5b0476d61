// PNG and JPEG decoding, image textures from paths and data URLs, and the texture cache's
// decode-once, budget and eviction rules.

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compositor/src/frame/core/image_textures.hpp"
#include "platform/image/image.hpp"
#include "tests/layers/layers_fixture.hpp"
#include "tests/support/png_files.hpp"

namespace layers_test {
namespace {

namespace fs = std::filesystem;
using platform::image::RgbaImage;
using test_support::png_header_only;
using test_support::png_of;

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/layers_images_XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const fs::path p = path / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p.string();
  }
};

std::vector<std::uint8_t> jpeg_of(int w, int h, std::array<std::uint8_t, 3> rgb) {
  std::vector<std::uint8_t> pixels(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) std::copy(rgb.begin(), rgb.end(), pixels.begin() + long(i));
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, pixels.data(), w, w * 3, h, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0), 0);
  std::vector<std::uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

TEST(ImageDecode, PngSampleLayoutsBecomeStraightRgba) {
  // Grey, grey + alpha, RGB and 16-bit grey, written by libpng's simplified writer.
  const struct {
    std::uint32_t format;
    std::vector<std::uint8_t> sample;
    std::array<std::uint8_t, 4> want;
  } cases[] = {
      {PNG_FORMAT_GRAY, {77}, {77, 77, 77, 255}},
      {PNG_FORMAT_GA, {77, 40}, {77, 77, 77, 40}},
      {PNG_FORMAT_RGB, {10, 20, 30}, {10, 20, 30, 255}},
      {PNG_FORMAT_RGBA, {200, 100, 50, 128}, {200, 100, 50, 128}},
  };
  for (const auto& c : cases) {
    png_image desc{};
    desc.version = PNG_IMAGE_VERSION;
    desc.width = 3;
    desc.height = 2;
    desc.format = c.format;
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 6; ++i) pixels.insert(pixels.end(), c.sample.begin(), c.sample.end());
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&desc, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> file(size);
    ASSERT_TRUE(png_image_write_to_memory(&desc, file.data(), &size, 0, pixels.data(), 0, nullptr));
    auto image = platform::image::decode_image(file);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    const std::uint8_t* p = image->pixel(2, 1);
    EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), c.want) << "format " << c.format;
  }
}

TEST(ImageDecode, SixteenBitAndPalettePngs) {
  // 16-bit grey: samples are scaled to 8 bits, no gamma conversion (the writer tags the file as
  // linear, which the decoder does not apply).
  {
    png_image desc{};
    desc.version = PNG_IMAGE_VERSION;
    desc.width = 2;
    desc.height = 1;
    desc.format = PNG_FORMAT_LINEAR_Y;
    const std::uint16_t samples[2] = {0x8080, 0xFFFF};
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&desc, nullptr, &size, 0, samples, 0, nullptr));
    std::vector<std::uint8_t> file(size);
    ASSERT_TRUE(png_image_write_to_memory(&desc, file.data(), &size, 0, samples, 0, nullptr));
    auto image = platform::image::decode_png(file);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_EQ((std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.end())),
              (std::vector<std::uint8_t>{128, 128, 128, 255, 255, 255, 255, 255}));
  }
  // A palette with a transparency chunk: entries expanded with their alpha.
  {
    png_image desc{};
    desc.version = PNG_IMAGE_VERSION;
    desc.width = 2;
    desc.height = 1;
    desc.format = PNG_FORMAT_RGBA_COLORMAP;
    desc.colormap_entries = 2;
    const std::uint8_t colormap[8] = {10, 20, 30, 255, 200, 100, 50, 0};
    const std::uint8_t indices[2] = {1, 0};
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&desc, nullptr, &size, 0, indices, 0, colormap));
    std::vector<std::uint8_t> file(size);
    ASSERT_TRUE(png_image_write_to_memory(&desc, file.data(), &size, 0, indices, 0, colormap));
    auto image = platform::image::decode_png(file);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_EQ(image->pixels[3], 0);
    EXPECT_EQ((std::vector<std::uint8_t>(image->pixels.begin() + 4, image->pixels.end())),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));
  }
}

TEST(ImageDecode, TruncatedJpegIsAnError) {
  const auto file = jpeg_of(32, 32, {10, 200, 30});
  const std::vector<std::uint8_t> cut(file.begin(), file.begin() + long(file.size() * 2 / 3));
  auto image = platform::image::decode_image(cut);
  ASSERT_FALSE(image.has_value());
  EXPECT_FALSE(image.error().text().empty());
  auto garbage = platform::image::decode_image(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0x00, 0x01});
  EXPECT_FALSE(garbage.has_value());
}

TEST(ImageDecode, MutatedFilesNeverCrash) {
  // Deterministic byte flips, truncations and size patches of a small PNG and JPEG: every decode
  // returns (an image or an error) and a returned image has the pixels its size says.
  const std::vector<std::vector<std::uint8_t>> seeds{png_of(13, 7, {1, 2, 3, 4}), jpeg_of(13, 7, {9, 8, 7})};
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (const auto& seed : seeds) {
    for (int round = 0; round < 400; ++round) {
      std::vector<std::uint8_t> bytes = seed;
      const int flips = 1 + int(next() % 4);
      for (int k = 0; k < flips; ++k) bytes[next() % bytes.size()] = std::uint8_t(next());
      if (round % 5 == 0) bytes.resize(next() % bytes.size());
      auto image = platform::image::decode_image(bytes);
      if (image) {
        EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4);
      }
    }
  }
}

TEST(ImageDecode, JpegDecodesToOpaqueRgba) {
  const auto file = jpeg_of(16, 8, {200, 40, 90});
  auto image = platform::image::decode_image(file);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(image->height, 8u);
  const std::uint8_t* p = image->pixel(5, 5);
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 40, 4);
  EXPECT_NEAR(p[2], 90, 4);
  EXPECT_EQ(p[3], 255);
}

TEST(ImageDecode, DeclaredSizesOverTheLimitsAreRefusedFromTheHeader) {
  auto wide = platform::image::decode_png(png_header_only(20000, 4));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().text(), "image of 20000x4 pixels exceeds the largest size of 16384");
  auto huge = platform::image::decode_png(png_header_only(12000, 12000));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text(),
            "image of 12000x12000 pixels needs 576000000 bytes, over the limit of 536870912");

  // A JPEG whose frame header is patched to 20000 x 20000.
  auto jpeg = jpeg_of(8, 8, {1, 2, 3});
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0x4E, jpeg[i + 6] = 0x20, jpeg[i + 7] = 0x4E, jpeg[i + 8] = 0x20;
      break;
    }
  }
  auto big_jpeg = platform::image::decode_jpeg(jpeg);
  ASSERT_FALSE(big_jpeg.has_value());
  EXPECT_EQ(big_jpeg.error().text(), "image of 20000x20000 pixels exceeds the largest size of 16384");

  // The byte budget is a parameter.
  platform::image::DecodeLimits small;
  small.max_bytes = 1000;
  auto over = platform::image::decode_image(png_of(16, 16, {1, 2, 3, 4}), small);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "image of 16x16 pixels needs 1024 bytes, over the limit of 1000");
}

TEST(ImageTextures, ErrorTextsOfPathsAndDataUrls) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  TempDir dir;
  auto png = png_of(8, 8, {1, 2, 3, 4});
  std::vector<std::uint8_t> truncated(png.begin(), png.begin() + long(png.size() / 2));
  const std::string truncated_path = dir.file("cut.png", truncated);
  const std::string text_path = dir.file("notes.png", {'h', 'e', 'l', 'l', 'o'});
  const std::string gif_path = dir.file("anim.gif", {'G', 'I', 'F', '8', '9', 'a'});
  const std::string missing = (dir.path / "missing.png").string();
  const std::string wide_path = dir.file("wide.png", png_header_only(20000, 2));

  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {missing, "wallpaper " + missing + ": No such file or directory"},
      {truncated_path, "wallpaper " + truncated_path + ": truncated PNG data"},
      {text_path, "wallpaper " + text_path + ": not a PNG file"},
      {gif_path, "wallpaper " + gif_path + ": unsupported image format"},
      {wide_path, "wallpaper " + wide_path + ": image of 20000x2 pixels exceeds the largest size of 16384"},
      {"data:text/plain;base64,aGVsbG8=", "data URI image (5 octets): unsupported image format"},
      {"data:image/png;base64," + base64(truncated),
       "data URI image (" + std::to_string(truncated.size()) + " octets): truncated PNG data"},
      // Without "base64" in its header the text is a path.
      {"data:image/png," + base64(png), "wallpaper data:image/png," + base64(png) + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto made = skylume::decode_image_texture(canvas->device, c.text);
    ASSERT_FALSE(made.has_value()) << c.text;
    EXPECT_EQ(made.error().text(), c.error);
  }
}

TEST(ImageTextures, TextureKeepsStraightAlphaFromFilesAndDataUrls) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  TempDir dir;
  const auto png = png_of(3, 2, {200, 100, 50, 128});
  for (const std::string& text : {dir.file("PIC.PNG", png), "data:image/png;base64," + base64(png)}) {
    auto made = skylume::decode_image_texture(canvas->device, text);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(made->width, 3u);
    EXPECT_EQ(made->height, 2u);
    const auto& desc = gpu::describe(*gpu::texture_of(*made->view));
    EXPECT_EQ(desc.usage, gpu::Usage::immutable);
    EXPECT_EQ(desc.format, gpu::Format::rgba8);
    EXPECT_EQ(desc.bind_flags, gpu::bind_shader_resource);
    const Pixels back = read_texture(canvas->device, gpu::texture_of(*made->view));
    EXPECT_EQ(std::vector<std::uint8_t>(back.bytes.begin(), back.bytes.begin() + 4),
              (std::vector<std::uint8_t>{200, 100, 50, 128}));
  }
  const std::string jpeg_path = dir.file("photo.JFIF", jpeg_of(8, 8, {0, 0, 255}));
  EXPECT_TRUE(skylume::decode_image_texture(canvas->device, jpeg_path).has_value());
}

struct CacheState {
  std::unordered_map<std::string, skylume::CachedTexture> entries;
  std::uint64_t counter = 0;
  std::uint64_t frame_stamp = 0;
  void next_frame() { frame_stamp = counter + 1; }
  skylume::ImageCacheRefs refs(std::uint64_t budget) { return {entries, counter, frame_stamp, budget}; }
};

TEST(ImageCache, DecodesOnceAndReturnsTheSameView) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  TempDir dir;
  const std::string path = dir.file("a.png", png_of(8, 8, {9, 9, 9, 255}));
  CacheState cache;
  cache.next_frame();
  auto first = skylume::image_texture_cache(canvas->device, cache.refs(skylume::kImageCacheBudget), path);
  ASSERT_TRUE(first.has_value());
  // The file goes away: a hit never reads it again.
  fs::remove(path);
  auto second = skylume::image_texture_cache(canvas->device, cache.refs(skylume::kImageCacheBudget), path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->view, second->view);
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.counter, 2u);
  EXPECT_EQ(cache.entries.at(path).stamp, 2u);
  // A failed lookup stores nothing but still advances the counter.
  auto failed = skylume::image_texture_cache(canvas->device, cache.refs(skylume::kImageCacheBudget),
                                             (dir.path / "none.png").string());
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.counter, 3u);
}

// A failed text is remembered: until its file changes, a lookup fails at once with the same error
// and says it is a repeat, so that a frame loop decodes and reports a broken picture once.
TEST(ImageCache, RemembersAFailureUntilTheFileChanges) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  TempDir dir;
  const auto png = png_of(8, 8, {9, 9, 9, 255});
  const std::string path = dir.file("cut.png", std::vector<std::uint8_t>(png.begin(), png.begin() + long(png.size() / 2)));
  const std::string missing = (dir.path / "later.png").string();
  const std::string bad_url = "data:image/png;base64,aGVsbG8=";
  CacheState cache;
  std::unordered_map<std::string, skylume::FailedImage> failures;
  const auto look = [&](const std::string& text, bool& repeated) {
    skylume::ImageCacheRefs refs = cache.refs(skylume::kImageCacheBudget);
    refs.failures = &failures;
    return skylume::image_texture_cache(canvas->device, refs, text, skylume::kAnnotationImage, &repeated);
  };
  cache.next_frame();
  for (const std::string& text : {path, missing, bad_url}) {
    SCOPED_TRACE(text);
    bool repeated = true;
    auto first = look(text, repeated);
    ASSERT_FALSE(first);
    EXPECT_FALSE(repeated);
    for (int frame = 0; frame < 3; ++frame) {
      auto again = look(text, repeated);
      ASSERT_FALSE(again);
      EXPECT_TRUE(repeated);
      EXPECT_EQ(again.error().text(), first.error().text());
    }
  }
  EXPECT_EQ(failures.at(path).error.text(), "annotation image " + path + ": truncated PNG data");
  EXPECT_EQ(failures.size(), 3u);
  EXPECT_TRUE(cache.entries.empty());

  // Mended or made, the files are decoded on the next lookup and forgotten as failures.
  dir.file("cut.png", png);
  dir.file("later.png", png);
  for (const std::string& text : {path, missing}) {
    bool repeated = true;
    auto made = look(text, repeated);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(repeated);
  }
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(cache.entries.size(), 2u);
}

TEST(ImageCache, EvictsLeastRecentlyUsedUntilWithinBudget) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  TempDir dir;
  // 8 x 8 pictures: 256 bytes each; the budget holds two and a half.
  const std::uint64_t budget = 640;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir.file("p" + std::to_string(i) + ".png", png_of(8, 8, {std::uint8_t(i), 0, 0, 255})));
  }
  CacheState cache;
  auto look = [&](int i) {
    return skylume::image_texture_cache(canvas->device, cache.refs(budget), paths[i]).has_value();
  };
  cache.next_frame();
  ASSERT_TRUE(look(0));
  cache.next_frame();
  ASSERT_TRUE(look(1));
  cache.next_frame();
  ASSERT_TRUE(look(2));  // 768 bytes: p0, the older of the two old entries, goes; 512 fits
  EXPECT_FALSE(cache.entries.contains(paths[0]));
  EXPECT_TRUE(cache.entries.contains(paths[1])) << "removal stops once the total fits";
  EXPECT_TRUE(cache.entries.contains(paths[2]));

  cache.next_frame();
  ASSERT_TRUE(look(1));  // a hit: restamped, nothing evicted
  EXPECT_EQ(cache.entries.size(), 2u);
  ASSERT_TRUE(look(3));  // p2 is now the least recently used
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_TRUE(cache.entries.contains(paths[1]));
  EXPECT_TRUE(cache.entries.contains(paths[3]));
}

TEST(ImageCache, NeverEvictsWhatTheCurrentFrameUses) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  TempDir dir;
  CacheState cache;
  cache.next_frame();
  for (int i = 0; i < 4; ++i) {
    const std::string path = dir.file("q" + std::to_string(i) + ".png", png_of(8, 8, {0, std::uint8_t(i), 0, 255}));
    ASSERT_TRUE(skylume::image_texture_cache(canvas->device, cache.refs(300), path).has_value());
  }
  EXPECT_EQ(cache.entries.size(), 4u) << "all four were used in this frame";

  // Next frame: one new picture; the old ones go oldest first until the total fits.
  cache.next_frame();
  ASSERT_TRUE(skylume::image_texture_cache(canvas->device, cache.refs(600),
                                           dir.file("new.png", png_of(8, 8, {1, 1, 1, 255})))
                  .has_value());
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_TRUE(cache.entries.contains((dir.path / "q3.png").string()));
  EXPECT_TRUE(cache.entries.contains((dir.path / "new.png").string()));
}

}  // namespace
}  // namespace layers_test
