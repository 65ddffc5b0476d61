#include "compositor/src/frame/canvas/canvas_nv12.hpp"

#include <utility>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/media/rgba_to_nv12.hpp"

namespace skylume {

platform::Result<const CanvasNv12*> canvas_nv12_on_cpu(Compositor& c) {
  const std::uint32_t w = c.width, h = c.height;
  const std::uint64_t writes = gpu::write_count(*c.targets.canvas);
  const bool same_size = c.canvas_nv12 && c.canvas_nv12->width == w && c.canvas_nv12->height == h;
  if (!same_size) {
    CanvasNv12 image;
    image.width = w;
    image.height = h;
    image.luma.assign(std::size_t(w) * h, 0);
    image.chroma.assign(std::size_t(w) * (h / 2), 0);
    c.canvas_nv12 = std::move(image);
  }
  CanvasNv12& image = *c.canvas_nv12;
  const BoxSet all{gpu::Box{0, 0, w, h}};
  const bool damage_holds = image.damage && image.damage->canvas_writes == writes;
  BoxSet damaged = damage_holds ? image.damage->chroma : all;
  if (damage_holds) {
    for (const gpu::Box& box : image.damage->luma) add_box(damaged, box);
  }
  // Whole 2 x 2 blocks, each converted once, but where the owner writes the picture itself.
  BoxSet blocks;
  for (const gpu::Box& box : damaged) add_apart(blocks, box_to_even(box, w, h));
  const BoxSet no_boxes;
  const BoxSet& left_out = c.direct_picture ? c.direct_picture->boxes : no_boxes;
  for (const gpu::Box& box : boxes_without(blocks, left_out)) {
    const std::uint32_t bw = box.right - box.left, bh = box.bottom - box.top;
    if (bw == 0 || bh == 0) continue;
    image.rgba.resize(std::size_t(bw) * bh * 4);
    const gpu::PlaneDestination plane{image.rgba.data(), bw * 4, image.rgba.size()};
    if (auto read = c.device.read_subresource(c.targets.canvas, 0, std::span(&plane, 1), &box); !read) {
      image.damage.reset();  // converted in part: all of it again next time
      return std::unexpected(std::move(read.error()));
    }
    Nv12Conversion k;
    k.rgba = image.rgba.data();
    k.rgba_pitch = bw * 4;
    k.width = bw;
    k.height = bh;
    k.luma = image.luma.data() + std::size_t(box.top) * w + box.left;
    k.luma_pitch = w;
    k.chroma = image.chroma.data() + std::size_t(box.top / 2) * w + box.left;
    k.chroma_pitch = w;
    rgba_to_nv12(k);
  }
  image.damage = CanvasDamage{writes, left_out, left_out};
  return &image;
}

}  // namespace skylume
