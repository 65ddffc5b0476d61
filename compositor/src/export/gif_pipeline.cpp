#include "compositor/src/export/gif_pipeline.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace skylume::gif {

using platform::Error;
using platform::fail;
using platform::Result;

namespace {

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

void GifFramePipeline::Free::operator()(void* p) const { std::free(p); }

Result<std::unique_ptr<GifFramePipeline>> GifFramePipeline::create(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps, bool dither,
                                                                   unsigned workers) {
  if (auto ok = check_gif_dimensions(width, height); !ok) return fail(std::move(ok.error()));
  if (workers == 0) workers = std::thread::hardware_concurrency();
  workers = std::clamp<unsigned>(workers, 1, kFramesInFlight);

  std::unique_ptr<GifFramePipeline> p(new GifFramePipeline());
  p->width_ = width;
  p->height_ = height;
  p->fps_ = fps == 0 ? 1 : fps;
  p->dither_ = dither;
  p->pixels_ = std::size_t{width} * height;
  const auto refusal = [&] { return fail("gif: cannot allocate frame buffers for " + size_text(width, height)); };
  for (unsigned t = 0; t < workers; ++t) {
    auto s = std::make_unique<Scratch>();
    s->indices.reset(static_cast<std::uint8_t*>(std::calloc(p->pixels_, 1)));
    if (!s->indices) return refusal();
    if (dither) {
      s->errors.reset(static_cast<float*>(std::calloc(floyd_steinberg_error_floats(width), sizeof(float))));
      if (!s->errors) return refusal();
    }
    p->scratch_.push_back(std::move(s));
  }
  // A thread the system refuses leaves fewer workers; not one is a refusal.
  for (auto& s : p->scratch_) {
    try {
      p->threads_.emplace_back([raw = p.get(), scratch = s.get()] { raw->work(*scratch); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (p->threads_.empty()) return fail("gif: cannot start the encoder threads");
  return p;
}

GifFramePipeline::~GifFramePipeline() { stop(); }

void GifFramePipeline::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void GifFramePipeline::work(Scratch& scratch) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      slot = queue_.front();
      queue_.pop_front();
    }
    encode_slot(*slot, scratch);
    {
      const std::lock_guard lock(mutex_);
      slot->state = Slot::State::done;
    }
    finished_.notify_one();  // only the caller's thread waits on it
  }
}

void GifFramePipeline::encode_slot(Slot& slot, Scratch& scratch) const {
  const std::span<std::uint8_t> indices(scratch.indices.get(), pixels_);
  if (dither_) {
    map_floyd_steinberg(slot.rgba, width_, height_, slot.palette, indices,
                        {scratch.errors.get(), floyd_steinberg_error_floats(width_)});
  } else {
    map_nearest(slot.rgba, slot.palette, indices);
  }
  std::vector<std::uint8_t>().swap(slot.rgba);  // the pixels are no longer needed: give them back now
  scratch.coder.encode(indices, scratch.lzw);
  assemble_gif_frame(width_, height_, slot.delay, slot.palette, scratch.lzw, slot.bytes);
}

std::unexpected<Error> GifFramePipeline::failed(Error error) {
  failure_ = error;
  stop();  // nothing more will be written: the frames in flight are dropped
  return fail(std::move(error));
}

Result<bool> GifFramePipeline::write_oldest(GifFileWriter& writer, const std::function<bool()>& cancelled,
                                            bool wait) {
  if (written_ == submitted_) return false;
  Slot& slot = slots_[written_ % kFramesInFlight];
  {
    std::unique_lock lock(mutex_);
    if (!wait && slot.state != Slot::State::done) return false;
    finished_.wait(lock, [&] { return slot.state == Slot::State::done; });
  }
  if (cancelled && cancelled()) return failed(gif_export_cancelled());
  if (auto r = writer.write(slot.bytes); !r) return failed(std::move(r.error()));
  delay_total_ += slot.delay;
  slot.state = Slot::State::free;  // only the caller's thread touches a slot that is not queued
  ++written_;
  return true;
}

Result<void> GifFramePipeline::encode(std::vector<std::uint8_t> rgba, std::uint64_t index, GifFileWriter& writer,
                                      const std::function<bool()>& cancelled) {
  if (failure_) return fail(*failure_);
  if (rgba.size() != pixels_ * 4)
    return fail("gif: frame of " + std::to_string(rgba.size()) + " bytes for a " + size_text(width_, height_) +
                " canvas");
  if (cancelled && cancelled()) return failed(gif_export_cancelled());
  if (index % 30 == 0) palette_ = build_median_cut_palette(rgba);

  // The finished frames first, so that the file keeps up; then room for this one.
  for (;;) {
    auto wrote = write_oldest(writer, cancelled, false);
    if (!wrote) return fail(std::move(wrote.error()));
    if (!*wrote) break;
  }
  while (submitted_ - written_ >= kFramesInFlight) {
    if (auto wrote = write_oldest(writer, cancelled, true); !wrote) return fail(std::move(wrote.error()));
  }

  Slot& slot = slots_[submitted_ % kFramesInFlight];
  slot.rgba = std::move(rgba);
  slot.palette = palette_;
  slot.delay = frame_delay(fps_, index);
  {
    const std::lock_guard lock(mutex_);
    slot.state = Slot::State::queued;
    queue_.push_back(&slot);
  }
  queued_.notify_one();
  ++submitted_;
  return {};
}

Result<void> GifFramePipeline::finish(GifFileWriter& writer, const std::function<bool()>& cancelled) {
  if (failure_) return fail(*failure_);
  while (written_ < submitted_) {
    if (auto wrote = write_oldest(writer, cancelled, true); !wrote) return fail(std::move(wrote.error()));
  }
  return {};
}

}  // namespace skylume::gif
