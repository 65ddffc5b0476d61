#include "compositor/src/frame/webcam/webcam_segmentation.hpp"


#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/frame/webcam/segmentation.hpp"

namespace skylume {
namespace {

constexpr std::uint32_t kW = kSegmentationWidth;
constexpr std::uint32_t kH = kSegmentationHeight;

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

bool wants_segmentation(const std::string& mode) {
  return mode == "blur" || mode == "custom" || mode == "transparent";
}

// The picture's visible part of its decoder texture: (0, 0, picture / texture size).
std::array<float, 4> visible_source(const GpuFrame& frame) {
  const auto [su, sv] = source_scale(frame);
  return {0.0f, 0.0f, su, sv};
}

platform::Result<void> ensure_segmentation_target(Compositor& c) {
  if (c.segmentation_target && c.segmentation_target->width == kW && c.segmentation_target->height == kH) {
    return {};
  }
  c.segmentation_target.reset();
  OwnedTarget t;
  gpu::TextureDesc desc;
  desc.width = kW;
  desc.height = kH;
  desc.format = gpu::Format::rgba8;
  desc.bind_flags = gpu::bind_render_target;
  auto texture = c.device.create_texture_2d(desc);
  if (!texture) return std::unexpected(std::move(texture.error()));
  auto rtv = c.device.create_render_target_view(*texture);
  if (!rtv) return std::unexpected(std::move(rtv.error()));
  desc.usage = gpu::Usage::staging;
  desc.bind_flags = 0;
  desc.cpu_access = gpu::cpu_access_read;
  auto staging = c.device.create_texture_2d(desc);
  if (!staging) return std::unexpected(std::move(staging.error()));
  t.texture = std::move(*texture);
  t.rtv = std::move(*rtv);
  t.staging = std::move(*staging);
  t.width = kW;
  t.height = kH;
  c.segmentation_target = std::move(t);
  return {};
}

platform::Result<void> ensure_mask_texture(Compositor& c) {
  if (c.mask_texture && c.mask_texture->width == kW && c.mask_texture->height == kH) return {};
  c.mask_texture.reset();
  gpu::TextureDesc desc;
  desc.width = kW;
  desc.height = kH;
  desc.format = gpu::Format::r8;
  desc.usage = gpu::Usage::dynamic;
  desc.bind_flags = gpu::bind_shader_resource;
  desc.cpu_access = gpu::cpu_access_write;
  auto texture = c.device.create_texture_2d(desc);
  if (!texture) return std::unexpected(std::move(texture.error()));
  auto view = c.device.create_shader_resource_view(*texture);
  if (!view) return std::unexpected(std::move(view.error()));
  c.mask_texture = SizedTexture{std::move(*texture), std::move(*view), kW, kH};
  return {};
}

// Runs the inline segmenter; a failure (or a throw) is printed and leaves the mask texture as it was.
platform::Result<void> segment_inline(Compositor& c) {
  std::optional<std::span<const std::uint8_t>> mask;
  try {
    auto result = run_segmentation(*c.segmenter, c.segmentation_rgb);
    if (!result) {
      print_line("[segmentation] frame ignorée : " + result.error().message());
      return {};
    }
    mask = *result;
  } catch (const std::exception& e) {
    print_line(std::string("[segmentation] frame ignorée : ") + e.what());
    return {};
  } catch (...) {
    print_line("[segmentation] frame ignorée : exception inconnue");
    return {};
  }
  return upload_segmentation_mask(c, *mask);
}

}  // namespace

platform::Result<void> start_segmentation(Compositor& c, const std::string& model_path) {
  if (c.segmentation_worker || c.segmenter) return {};
  auto segmenter = Segmenter::create(model_path);  // refuses anything but a regular file
  if (!segmenter) return std::unexpected(std::move(segmenter.error()));
  if (c.synchronous_segmentation) {
    c.segmenter = std::make_shared<Segmenter>(std::move(*segmenter));
    return {};
  }
  auto worker = SegmentationWorker::start(segmenter_mask_model(std::move(*segmenter)), c.latest_mask);
  if (!worker) return std::unexpected(std::move(worker.error()));
  c.segmentation_worker = std::shared_ptr<SegmentationWorker>(std::move(*worker));
  return {};
}

void forget_segmentation_masks(Compositor& c) {
  if (c.segmentation_worker) c.segmentation_worker->drop_pending();
  {
    std::lock_guard lock(c.latest_mask->mutex);
    ++c.latest_mask->generation;
    c.latest_mask->mask.reset();
  }
  c.mask_texture.reset();
}

platform::Result<void> segmentation_input(Compositor& c, const FrameViews& views,
                                          const std::array<float, 4>& source_rect,
                                          std::vector<std::uint8_t>& out) {
  if (auto made = ensure_segmentation_target(c); !made) return made;
  const OwnedTarget& target = *c.segmentation_target;

  bind_canvas_pipeline(c);
  c.device.set_blend_state(c.blend_opaque, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
  c.device.set_render_target(target.rtv);
  c.device.set_viewport({0.0f, 0.0f, float(kW), float(kH), 0.0f, 1.0f});

  Layer layer;
  layer.dst = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.src = source_rect;  // the whole picture, stretched whatever its aspect
  layer.quad_px = {float(kW), float(kH)};
  layer.mode = 0.0f;
  layer.color = {0.0f, 0.0f, 0.0f, 1.0f};
  layer.mb = {1.0f, 1.0f, 1.0f, 0.0f};
  const gpu::SrvPtr planes[2] = {views.luma, views.chroma};
  c.device.set_shader_resources(0, planes);
  auto drawn = draw_layer(c, layer);
  const gpu::SrvPtr none[2] = {nullptr, nullptr};
  c.device.set_shader_resources(0, none);
  if (!drawn) return drawn;

  c.device.copy_resource(target.staging, target.texture);
  auto mapped = c.device.map(target.staging, 0, gpu::MapType::read);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  out.resize(kSegmentationPictureBytes);
  const auto* base = static_cast<const std::uint8_t*>(mapped->data);
  std::uint8_t* rgb = out.data();
  for (std::uint32_t y = 0; y < kH; ++y) {
    const std::uint8_t* row = base + std::size_t{y} * mapped->row_pitch;
    for (std::uint32_t x = 0; x < kW; ++x, rgb += 3) std::memcpy(rgb, row + 4 * x, 3);
  }
  c.device.unmap(target.staging, 0);
  return {};
}

platform::Result<void> upload_segmentation_mask(Compositor& c, std::span<const std::uint8_t> mask) {
  if (mask.size() < kSegmentationMaskBytes) {
    return platform::fail("masque webcam trop court : " + std::to_string(mask.size()) + " octets pour " +
                          std::to_string(kW) + "x" + std::to_string(kH));
  }
  if (auto made = ensure_mask_texture(c); !made) return made;
  auto mapped = c.device.map(c.mask_texture->texture, 0, gpu::MapType::write_discard);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  auto* base = static_cast<std::uint8_t*>(mapped->data);
  for (std::uint32_t y = 0; y < kH; ++y) {
    std::memcpy(base + std::size_t{y} * mapped->row_pitch, mask.data() + std::size_t{y} * kW, kW);
  }
  c.device.unmap(c.mask_texture->texture, 0);
  return {};
}

platform::Result<void> segment_webcam_frame(Compositor& c, const GpuFrame& webcam, const FrameViews& views) {
  // 1. Only for a person effect, on a webcam of the clip's own, while segmentation is on.
  if (c.segmentation_disabled || !c.current_scene || !c.current_scene->webcamEffect) return {};
  if (!wants_segmentation(c.current_scene->webcamEffect->mode)) return {};
  if (!c.render_params.webcamPresent) return {};
  const std::optional<std::string> model_path = c.current_scene->webcamEffect->modelPath;

  // Another decoder texture: another clip's webcam. Its masks must not cut this one out.
  if (webcam.texture != c.segmentation_source) {
    if (c.segmentation_source) forget_segmentation_masks(c);
    c.segmentation_source = webcam.texture;
  }

  // 2. Start on the first frame with a model path; the worker gets its first picture next frame.
  if (!c.segmentation_worker && !c.segmenter) {
    if (!model_path) return {};
    if (auto started = start_segmentation(c, *model_path); !started) {
      print_line("[segmentation] désactivée : " + started.error().message());
      c.segmentation_disabled = true;
      return {};
    }
    if (!c.synchronous_segmentation) return {};
  }

  // 3. A finished mask: upload it; no new picture in a frame that receives one.
  std::optional<std::vector<std::uint8_t>> finished;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(c.latest_mask->mutex);
    finished = std::move(c.latest_mask->mask);
    c.latest_mask->mask.reset();
    generation = c.latest_mask->generation;
  }
  if (finished) return upload_segmentation_mask(c, *finished);

  // 4. A new picture: every frame inline, at most 30 per second for the worker.
  if (!c.synchronous_segmentation && !c.segmentation_throttle.ready()) return {};
  if (auto made = segmentation_input(c, views, visible_source(webcam), c.segmentation_rgb); !made) return made;
  if (c.synchronous_segmentation) return c.segmenter ? segment_inline(c) : platform::Result<void>{};
  if (c.segmentation_worker) c.segmentation_worker->submit(c.segmentation_rgb, generation);
  return {};
}

}  // namespace skylume
