// PNG decoding through libpng's classic interface (for exact control of the sample transforms) and
// JPEG decoding through TurboJPEG.
//
// libpng reports errors by longjmp. The two functions that call setjmp below are plain C-style
// code: no object with a destructor lives in their frames, and every buffer they fill is
// allocated by the caller beforehand, so a longjmp never skips a C++ destructor.

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/image/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::image {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Refuses a declared size before anything is allocated for its pixels.
Result<void> check_limits(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
  if (width == 0 || height == 0) {
    return fail("image of " + std::to_string(width) + "x" + std::to_string(height) +
                " pixels is empty");
  }
  if (width > limits.max_dimension || height > limits.max_dimension) {
    return fail("image of " + std::to_string(width) + "x" + std::to_string(height) +
                " pixels exceeds the largest size of " + std::to_string(limits.max_dimension));
  }
  const std::uint64_t bytes = width * height * 4;
  if (bytes > limits.max_bytes) {
    return fail("image of " + std::to_string(width) + "x" + std::to_string(height) +
                " pixels needs " + std::to_string(bytes) + " bytes, over the limit of " +
                std::to_string(limits.max_bytes));
  }
  return {};
}

// ---- PNG --------------------------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
  char message[256];  // the first error libpng reported
};

void png_read_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->offset) png_error(png, "truncated PNG data");
  std::memcpy(out, source->data + source->offset, count);
  source->offset += count;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// Reads the header and sets the transforms to 8-bit RGBA. Returns 0 on a libpng error.
int png_read_header(png_structp png, png_infop info, png_uint_32* width, png_uint_32* height) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (bit_depth == 16) png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  if (!(color_type & PNG_COLOR_MASK_ALPHA) && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{*width} * 4) {
    png_error(png, "unexpected PNG row layout");
  }
  return 1;
}

// Reads every row into the caller's row pointers. Returns 0 on a libpng error.
int png_read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_image(png, rows);
  return 1;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// ---- JPEG -------------------------------------------------------------------------------------

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

std::string lower_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<ImageFormat> format_from_signature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 8 && std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin())) {
    return ImageFormat::png;
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return ImageFormat::jpeg;
  }
  return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext == "png" || ext == "apng") return ImageFormat::png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return ImageFormat::jpeg;
  return std::nullopt;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() < 8 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin())) {
    return fail("not a PNG file");
  }
  // The declared size comes first (IHDR must be the first chunk): refuse it before libpng reads on.
  if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
    auto be32 = [&](std::size_t at) {
      return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
             std::uint32_t(bytes[at + 2]) << 8 | std::uint32_t(bytes[at + 3]);
    };
    if (auto ok = check_limits(be32(16), be32(20), limits); !ok) return std::unexpected(ok.error());
  }
  PngSource source{bytes.data(), bytes.size(), 0, {}};
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_on_error, png_on_warning);
  if (!reader.png) return fail("PNG decoder: out of memory");
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return fail("PNG decoder: out of memory");
  png_set_read_fn(reader.png, &source, png_read_memory);
  // Our own size checks are the binding ones (with their own texts): lift libpng's defaults.
  png_set_user_limits(reader.png, 0x7fffffff, 0x7fffffff);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  if (!png_read_header(reader.png, reader.info, &width, &height)) return fail(std::string(source.message));
  if (auto ok = check_limits(width, height, limits); !ok) return std::unexpected(ok.error());

  RgbaImage image(width, height);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixel(0, y);
  if (!png_read_rows(reader.png, rows.data())) return fail(std::string(source.message));
  return image;
}

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return fail(std::string("JPEG decoder: ") + tjGetErrorStr2(nullptr));
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0) {
    return fail(std::string(tjGetErrorStr2(handle.get())));
  }
  if (auto ok = check_limits(static_cast<std::uint64_t>(std::max(width, 0)),
                             static_cast<std::uint64_t>(std::max(height, 0)), limits);
      !ok) {
    return std::unexpected(ok.error());
  }
  RgbaImage image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  // Warnings (a premature end of the data among them) fail too: a truncated file is an error.
  if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, width * 4, height,
                    TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return fail(std::string(tjGetErrorStr2(handle.get())));
  }
  return image;
}

Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  const auto format = format_from_signature(bytes);
  if (!format) return fail("unsupported image format");
  return *format == ImageFormat::png ? decode_png(bytes, limits) : decode_jpeg(bytes, limits);
}

Result<RgbaImage> decode_image_file(const std::string& path, const DecodeLimits& limits) {
  // Opened without blocking (a FIFO would otherwise wait for a writer) and checked through the
  // open descriptor, so what is read is the regular file that was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    return fail(std::string(std::strerror(error)));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (std::uint64_t(info.st_size) > kMaxImageFileBytes) return fail("image file too large");
  const auto format = format_from_extension(path);
  if (!format) return fail("unsupported image format");
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[8192];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > kMaxImageFileBytes) return fail("image file too large");  // grew while read
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) return fail(std::string(std::strerror(errno)));
      break;
    }
  }
  return *format == ImageFormat::png ? decode_png(bytes, limits) : decode_jpeg(bytes, limits);
}

}  // namespace platform::image
