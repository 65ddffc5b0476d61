// The GL backend of gpu::Device: resources, their lazy GL objects, the immediate context.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/gpu/gl_backend.hpp"

namespace gpu {
namespace {

using detail::Core;

constexpr std::uint32_t kPitchAlign = 256;

std::uint32_t align_up(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }
std::uint32_t mip_size(std::uint32_t v, std::uint32_t mip) { return std::max(1u, v >> mip); }

std::uint32_t full_chain(std::uint32_t w, std::uint32_t h) {
  std::uint32_t levels = 1;
  for (std::uint32_t m = std::max(w, h); m > 1; m >>= 1) ++levels;
  return levels;
}

// Reads GL's error flags at a named step; the first one becomes the call's error.
std::optional<platform::Error> gl_check(const char* step) {
  GLenum first = GL_NO_ERROR;
  for (GLenum e; (e = glGetError()) != GL_NO_ERROR;) {
    if (first == GL_NO_ERROR) first = e;
  }
  if (first == GL_NO_ERROR) return std::nullopt;
  return make_error(std::string(step) + ": " + gl_error_name(first),
                    first == GL_OUT_OF_MEMORY ? hr::out_of_memory : hr::fail);
}

void log_gl(const char* step) {
  if (auto error = gl_check(step)) std::fprintf(stderr, "[gpu] %s\n", error->text().c_str());
}

// Subresource layout of a CPU shadow: padded pitches, Direct3D's subresource order.
std::vector<SubLayout> shadow_layout(const TextureDesc& d, std::size_t* total) {
  std::vector<SubLayout> out(d.mip_levels * d.array_size);
  std::size_t offset = 0;
  for (std::uint32_t slice = 0; slice < d.array_size; ++slice) {
    for (std::uint32_t mip = 0; mip < d.mip_levels; ++mip) {
      SubLayout& s = out[mip + slice * d.mip_levels];
      s.width = mip_size(d.width, mip);
      s.height = mip_size(d.height, mip);
      if (d.format == Format::nv12) {
        s.row_pitch = align_up(s.width, kPitchAlign);
        s.size = std::size_t(s.row_pitch) * (s.height + s.height / 2);
      } else {
        s.row_pitch = align_up(s.width * bytes_per_pixel(d.format), kPitchAlign);
        s.size = std::size_t(s.row_pitch) * s.height;
      }
      s.offset = offset;
      offset += s.size;
    }
  }
  *total = offset;
  return out;
}

struct PlaneRect {
  std::uint32_t x, y, w, h;
};
PlaneRect plane_rect(int plane, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  if (plane == 0) return {x, y, w, h};
  return {x / 2, y / 2, w / 2, h / 2};
}

// Byte offset of plane `plane`'s first row within a subresource of the shadow.
std::size_t plane_offset(const SubLayout& s, int plane) {
  return plane == 0 ? 0 : std::size_t(s.row_pitch) * s.height;
}

void upload_plane(const Texture& t, int plane, std::uint32_t mip, std::uint32_t slice,
                  PlaneRect r, const std::uint8_t* data, std::uint32_t row_pitch) {
  if (r.w == 0 || r.h == 0) return;
  const GlFormat f = gl_format(t.desc.format, plane);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(row_pitch / f.bytes));
  if (t.target == GL_TEXTURE_2D) {
    glTextureSubImage2D(t.gl[plane], GLint(mip), GLint(r.x), GLint(r.y), GLsizei(r.w),
                        GLsizei(r.h), f.format, f.type, data);
  } else {
    glTextureSubImage3D(t.gl[plane], GLint(mip), GLint(r.x), GLint(r.y), GLint(slice),
                        GLsizei(r.w), GLsizei(r.h), 1, f.format, f.type, data);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void read_plane(const Texture& t, int plane, std::uint32_t mip, std::uint32_t slice, PlaneRect r,
                std::uint8_t* out, std::uint32_t row_pitch, std::size_t capacity) {
  if (r.w == 0 || r.h == 0) return;
  const GlFormat f = gl_format(t.desc.format, plane);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, GLint(row_pitch / f.bytes));
  glGetTextureSubImage(t.gl[plane], GLint(mip), GLint(r.x), GLint(r.y),
                       GLint(t.target == GL_TEXTURE_2D ? 0 : slice), GLsizei(r.w), GLsizei(r.h),
                       1, f.format, f.type, GLsizei(capacity), out);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

// Uploads every subresource held in `data` laid out as `layout`.
void upload_all(const Texture& t, const std::uint8_t* data, const std::vector<SubLayout>& layout) {
  for (std::uint32_t sub = 0; sub < t.subresources(); ++sub) {
    const SubLayout& s = layout[sub];
    const std::uint32_t mip = sub % t.desc.mip_levels, slice = sub / t.desc.mip_levels;
    for (int plane = 0; plane < t.planes(); ++plane) {
      upload_plane(t, plane, mip, slice, plane_rect(plane, 0, 0, s.width, s.height),
                   data + s.offset + plane_offset(s, plane), s.row_pitch);
    }
  }
}

// Creates the GL storage of a texture (owner thread). Staging textures have none.
std::optional<platform::Error> ensure_gl(Texture& t) {
  if (t.gl_ready || t.cpu_only()) return std::nullopt;
  t.target = t.desc.array_size > 1 ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
  for (int plane = 0; plane < t.planes(); ++plane) {
    const GlFormat f = gl_format(t.desc.format, plane);
    const std::uint32_t w = plane == 0 ? t.desc.width : t.desc.width / 2;
    const std::uint32_t h = plane == 0 ? t.desc.height : t.desc.height / 2;
    glCreateTextures(t.target, 1, &t.gl[plane]);
    if (t.target == GL_TEXTURE_2D) {
      glTextureStorage2D(t.gl[plane], GLsizei(t.desc.mip_levels), f.internal, GLsizei(w), GLsizei(h));
    } else {
      glTextureStorage3D(t.gl[plane], GLsizei(t.desc.mip_levels), f.internal, GLsizei(w),
                         GLsizei(h), GLsizei(t.desc.array_size));
    }
    glTextureParameteri(t.gl[plane], GL_TEXTURE_MAX_LEVEL, GLint(t.desc.mip_levels - 1));
  }
  if (auto error = gl_check("glTextureStorage")) {
    for (GLuint& name : t.gl) {
      if (name != 0) glDeleteTextures(1, &name);
      name = 0;
    }
    return error;
  }
  t.gl_ready = true;
  if (!t.initial.empty()) {
    upload_all(t, t.initial.data(), t.initial_layout);
    t.initial.clear();
    t.initial.shrink_to_fit();
  }
  if (t.desc.usage == Usage::dynamic) t.dirty = true;  // the shadow holds its content
  return gl_check("glTextureSubImage");
}

// Brings a texture's GL object up to date before the GPU reads it (owner thread).
bool sync_texture(Texture& t) {
  if (t.cpu_only()) return true;
  if (!t.gl_ready) {
    if (auto error = ensure_gl(t)) {
      std::fprintf(stderr, "[gpu] texture \"%s\": %s\n", t.name.c_str(), error->text().c_str());
      return false;
    }
  }
  if (t.dirty && t.maps == 0 && !t.shadow.empty()) {
    upload_all(t, t.shadow.data(), t.layout);
    t.dirty = false;
  }
  return true;
}

bool sync_buffer(Buffer& b) {
  if (b.gl == 0) {
    glCreateBuffers(1, &b.gl);
    glNamedBufferStorage(b.gl, b.desc.byte_width, b.shadow.empty() ? nullptr : b.shadow.data(),
                         GL_DYNAMIC_STORAGE_BIT);
    b.dirty = false;
    if (auto error = gl_check("glNamedBufferStorage")) {
      std::fprintf(stderr, "[gpu] buffer: %s\n", error->text().c_str());
      return false;
    }
  }
  if (b.dirty) {
    glNamedBufferSubData(b.gl, 0, b.desc.byte_width, b.shadow.data());
    b.dirty = false;
  }
  return true;
}

GLuint srv_name(ShaderResourceView& v) {
  Texture& t = *v.texture;
  if (!sync_texture(t)) return 0;
  if (v.whole) return t.gl[v.plane];
  if (v.view == 0) {
    glGenTextures(1, &v.view);
    glTextureView(v.view, v.slice_count > 1 ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D, t.gl[v.plane],
                  gl_format(t.desc.format, v.plane).internal, v.first_mip, v.mip_count,
                  v.first_slice, v.slice_count);
    log_gl("glTextureView");
  }
  return v.view;
}

GLuint rtv_attach(GLuint fbo, GLenum attachment, RenderTargetView& v) {
  Texture& t = *v.texture;
  if (t.target == GL_TEXTURE_2D) {
    glNamedFramebufferTexture(fbo, attachment, t.gl[v.plane], GLint(v.mip));
  } else {
    glNamedFramebufferTextureLayer(fbo, attachment, t.gl[v.plane], GLint(v.mip), GLint(v.slice));
  }
  return fbo;
}

GLuint rtv_fbo(RenderTargetView& v) {
  if (!sync_texture(*v.texture)) return 0;
  if (v.fbo == 0) {
    glCreateFramebuffers(1, &v.fbo);
    rtv_attach(v.fbo, GL_COLOR_ATTACHMENT0, v);
    const GLenum status = glCheckNamedFramebufferStatus(v.fbo, GL_DRAW_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      std::fprintf(stderr, "[gpu] render target \"%s\": framebuffer incomplete (0x%04X)\n",
                   v.name.c_str(), status);
    }
  }
  return v.fbo;
}

std::string blend_name(const std::shared_ptr<BlendState>& b) {
  if (!b) return "opaque";
  return b->name;
}

void apply_blend(const BlendDesc* d, const std::array<float, 4>& factor) {
  if (d == nullptr || !d->enable) {
    glDisable(GL_BLEND);
  } else {
    glEnable(GL_BLEND);
    glBlendFuncSeparate(gl_blend(d->src), gl_blend(d->dest), gl_blend(d->src_alpha),
                        gl_blend(d->dest_alpha));
    glBlendEquationSeparate(gl_blend_op(d->op), gl_blend_op(d->op_alpha));
    glBlendColor(factor[0], factor[1], factor[2], factor[3]);
  }
  const std::uint8_t mask = d == nullptr ? 0xF : d->write_mask;
  glColorMask(mask & 1, (mask >> 1) & 1, (mask >> 2) & 1, (mask >> 3) & 1);
}

bool same_texture(const TexturePtr& a, const TexturePtr& b) { return a && a == b; }

// Whether a view reads what a target writes: the same texture, plane, mip and slice. Other mips
// or slices of a target's texture stay readable (a mip chain drawn level by level).
bool reads_target(const ShaderResourceView& view, const RenderTargetView& target) {
  return same_texture(view.texture, target.texture) && view.plane == target.plane &&
         target.mip >= view.first_mip && target.mip - view.first_mip < view.mip_count &&
         target.slice >= view.first_slice && target.slice - view.first_slice < view.slice_count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device: information and creation.

const DeviceInfo& Device::info() const { return core_->info; }
bool Device::is_owner_thread() const { return core_->on_owner(); }
void Device::set_multithread_protected(bool) {}
bool Device::multithread_protected() const { return true; }

platform::Result<TexturePtr> Device::create_texture_2d(const TextureDesc& in,
                                                       std::span<const SubresourceData> initial) {
  if (auto fault = core_->creation_fault()) return std::unexpected(*fault);
  TextureDesc d = in;
  const std::uint32_t max_size = core_->info.max_texture_size;
  if (d.width == 0 || d.height == 0 || d.array_size == 0 || d.width > max_size ||
      d.height > max_size || d.format == Format::unknown) {
    return std::unexpected(make_error("CreateTexture2D: invalid size or format", hr::invalid_arg));
  }
  if (d.mip_levels == 0) d.mip_levels = full_chain(d.width, d.height);
  if (d.mip_levels > full_chain(d.width, d.height)) {
    return std::unexpected(make_error("CreateTexture2D: too many mip levels", hr::invalid_arg));
  }
  if (d.format == Format::nv12 && (d.width % 2 != 0 || d.height % 2 != 0 || d.mip_levels != 1)) {
    return std::unexpected(
        make_error("CreateTexture2D: NV12 needs an even size and one mip level", hr::invalid_arg));
  }
  const bool cpu = d.usage == Usage::dynamic || d.usage == Usage::staging;
  if ((d.usage == Usage::dynamic && (d.cpu_access != cpu_access_write || d.mip_levels != 1 ||
                                      d.array_size != 1 || (d.bind_flags & bind_render_target))) ||
      (d.usage == Usage::staging && (d.bind_flags != 0 || d.cpu_access == 0)) ||
      (d.usage == Usage::immutable && initial.empty()) ||
      ((d.misc_flags & misc_generate_mips) &&
       (d.bind_flags & (bind_render_target | bind_shader_resource)) !=
           (bind_render_target | bind_shader_resource))) {
    return std::unexpected(make_error("CreateTexture2D: invalid usage", hr::invalid_arg));
  }

  auto t = std::make_shared<Texture>();
  t->core = core_;
  t->desc = d;
  std::size_t total = 0;
  std::vector<SubLayout> layout = shadow_layout(d, &total);
  if (cpu) {
    t->shadow.assign(total, 0);
    t->layout = layout;
  }
  if (!initial.empty() && initial.size() < t->subresources()) {
    return std::unexpected(make_error("CreateTexture2D: missing initial data", hr::invalid_arg));
  }
  // Initial data goes into the shadow (dynamic, staging) or a pending copy for the GL object.
  if (!initial.empty()) {
    std::vector<std::uint8_t>& into = cpu ? t->shadow : t->initial;
    if (!cpu) {
      t->initial.assign(total, 0);
      t->initial_layout = layout;
    }
    for (std::uint32_t sub = 0; sub < t->subresources(); ++sub) {
      const SubLayout& s = layout[sub];
      const std::uint32_t row = d.format == Format::nv12 ? s.width : s.width * bytes_per_pixel(d.format);
      const std::uint32_t rows = d.format == Format::nv12 ? s.height + s.height / 2 : s.height;
      const auto* src = static_cast<const std::uint8_t*>(initial[sub].data);
      for (std::uint32_t y = 0; y < rows; ++y) {
        std::memcpy(into.data() + s.offset + std::size_t(y) * s.row_pitch,
                    src + std::size_t(y) * initial[sub].row_pitch, row);
      }
    }
  }
  if (core_->on_owner() && !t->cpu_only()) {
    auto lock = core_->enter_owner("CreateTexture2D");
    if (auto error = ensure_gl(*t)) return std::unexpected(*error);
  }
  return t;
}

platform::Result<BufferPtr> Device::create_buffer(const BufferDesc& d, const void* initial) {
  if (auto fault = core_->creation_fault()) return std::unexpected(*fault);
  if (d.byte_width == 0 || (d.bind_flags & bind_constant_buffer && d.byte_width % 16 != 0)) {
    return std::unexpected(make_error("CreateBuffer: invalid size", hr::invalid_arg));
  }
  auto b = std::make_shared<Buffer>();
  b->core = core_;
  b->desc = d;
  b->shadow.assign(d.byte_width, 0);
  if (initial != nullptr) std::memcpy(b->shadow.data(), initial, d.byte_width);
  if (core_->on_owner()) {
    auto lock = core_->enter_owner("CreateBuffer");
    if (!sync_buffer(*b)) return std::unexpected(make_error("CreateBuffer", hr::out_of_memory));
  }
  return b;
}

platform::Result<RtvPtr> Device::create_render_target_view(const TexturePtr& texture,
                                                           const RenderTargetViewDesc* desc) {
  if (auto fault = core_->creation_fault()) return std::unexpected(*fault);
  if (!texture || !(texture->desc.bind_flags & bind_render_target)) {
    return std::unexpected(
        make_error("CreateRenderTargetView: not a render target", hr::invalid_arg));
  }
  const TextureDesc& td = texture->desc;
  RenderTargetViewDesc d = desc ? *desc : RenderTargetViewDesc{};
  auto v = std::make_shared<RenderTargetView>();
  v->texture = texture;
  if (td.format == Format::nv12) {
    if (d.format != Format::r8 && d.format != Format::rg8) {
      return std::unexpected(make_error(
          "CreateRenderTargetView: an NV12 view is R8 (luma) or R8G8 (chroma)", hr::invalid_arg));
    }
    v->plane = d.format == Format::rg8 ? 1 : 0;
  } else if (d.format != Format::unknown && d.format != td.format) {
    return std::unexpected(make_error("CreateRenderTargetView: format mismatch", hr::invalid_arg));
  }
  if (d.mip_slice >= td.mip_levels || d.array_slice >= td.array_size) {
    return std::unexpected(make_error("CreateRenderTargetView: no such subresource", hr::invalid_arg));
  }
  v->format = d.format == Format::unknown ? td.format : d.format;
  v->mip = d.mip_slice;
  v->slice = d.array_slice;
  v->width = mip_size(td.width, d.mip_slice) / (v->plane == 1 ? 2 : 1);
  v->height = mip_size(td.height, d.mip_slice) / (v->plane == 1 ? 2 : 1);
  v->name = texture->name + (td.format == Format::nv12 ? (v->plane ? ".chroma" : ".luma") : "");
  if (core_->on_owner()) {
    auto lock = core_->enter_owner("CreateRenderTargetView");
    if (rtv_fbo(*v) == 0) return std::unexpected(make_error("CreateRenderTargetView", hr::fail));
  }
  return v;
}

platform::Result<SrvPtr> Device::create_shader_resource_view(const TexturePtr& texture,
                                                             const ShaderResourceViewDesc* desc) {
  if (auto fault = core_->creation_fault()) return std::unexpected(*fault);
  if (!texture || !(texture->desc.bind_flags & bind_shader_resource)) {
    return std::unexpected(
        make_error("CreateShaderResourceView: not a shader resource", hr::invalid_arg));
  }
  const TextureDesc& td = texture->desc;
  ShaderResourceViewDesc d = desc ? *desc : ShaderResourceViewDesc{};
  auto v = std::make_shared<ShaderResourceView>();
  v->texture = texture;
  if (td.format == Format::nv12) {
    if (d.format != Format::r8 && d.format != Format::rg8) {
      return std::unexpected(make_error(
          "CreateShaderResourceView: an NV12 view is R8 (luma) or R8G8 (chroma)", hr::invalid_arg));
    }
    v->plane = d.format == Format::rg8 ? 1 : 0;
  } else if (d.format != Format::unknown && d.format != td.format) {
    return std::unexpected(make_error("CreateShaderResourceView: format mismatch", hr::invalid_arg));
  }
  if (d.most_detailed_mip >= td.mip_levels || d.first_array_slice >= td.array_size) {
    return std::unexpected(
        make_error("CreateShaderResourceView: no such subresource", hr::invalid_arg));
  }
  v->format = d.format == Format::unknown ? td.format : d.format;
  v->first_mip = d.most_detailed_mip;
  v->mip_count = std::min(d.mip_levels, td.mip_levels - d.most_detailed_mip);
  v->first_slice = d.first_array_slice;
  v->slice_count = std::min(d.array_size, td.array_size - d.first_array_slice);
  v->whole = v->first_mip == 0 && v->mip_count == td.mip_levels && v->first_slice == 0 &&
             v->slice_count == td.array_size && td.array_size == 1;
  v->name = texture->name + (td.format == Format::nv12 ? (v->plane ? ".chroma" : ".luma") : "");
  return v;
}

namespace {
template <class Shader>
platform::Result<std::shared_ptr<Shader>> make_shader(const std::shared_ptr<Core>& core,
                                                      GLenum stage, std::string_view name,
                                                      std::string_view glsl) {
  if (auto fault = core->creation_fault()) return std::unexpected(*fault);
  auto lock = core->enter_owner("CreateShader");
  const std::string source(glsl);
  const char* text = source.c_str();
  GLuint program = glCreateShaderProgramv(stage, 1, &text);
  GLint linked = GL_FALSE;
  if (program != 0) glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    std::string log;
    if (program != 0) {
      GLint length = 0;
      glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
      log.resize(std::size_t(std::max(length, 1)));
      glGetProgramInfoLog(program, GLsizei(log.size()), nullptr, log.data());
      log.resize(std::strlen(log.c_str()));
      glDeleteProgram(program);
    }
    std::fprintf(stderr, "[gpu] shader %.*s failed to compile:\n%s\n--- source ---\n%s\n",
                 int(name.size()), name.data(), log.c_str(), source.c_str());
    return std::unexpected(make_error("shader " + std::string(name) + ": " + log, hr::fail));
  }
  auto shader = std::make_shared<Shader>();
  shader->core = core;
  shader->name = std::string(name);
  shader->program = program;
  return shader;
}
}  // namespace

platform::Result<VertexShaderPtr> Device::create_vertex_shader(std::string_view name,
                                                               std::string_view glsl) {
  return make_shader<VertexShader>(core_, GL_VERTEX_SHADER, name, glsl);
}

platform::Result<PixelShaderPtr> Device::create_pixel_shader(std::string_view name,
                                                             std::string_view glsl) {
  return make_shader<PixelShader>(core_, GL_FRAGMENT_SHADER, name, glsl);
}

platform::Result<SamplerPtr> Device::create_sampler_state(const SamplerDesc& d) {
  if (auto fault = core_->creation_fault()) return std::unexpected(*fault);
  auto lock = core_->enter_owner("CreateSamplerState");
  auto s = std::make_shared<SamplerState>();
  s->core = core_;
  s->desc = d;
  glCreateSamplers(1, &s->gl);
  GLenum min = GL_LINEAR_MIPMAP_LINEAR, mag = GL_LINEAR;
  if (d.filter == Filter::min_mag_mip_point) min = GL_NEAREST_MIPMAP_NEAREST, mag = GL_NEAREST;
  if (d.filter == Filter::min_mag_linear_mip_point) min = GL_LINEAR_MIPMAP_NEAREST;
  glSamplerParameteri(s->gl, GL_TEXTURE_MIN_FILTER, GLint(min));
  glSamplerParameteri(s->gl, GL_TEXTURE_MAG_FILTER, GLint(mag));
  glSamplerParameteri(s->gl, GL_TEXTURE_WRAP_S, GLint(gl_address(d.address_u)));
  glSamplerParameteri(s->gl, GL_TEXTURE_WRAP_T, GLint(gl_address(d.address_v)));
  glSamplerParameteri(s->gl, GL_TEXTURE_WRAP_R, GLint(gl_address(d.address_w)));
  glSamplerParameterf(s->gl, GL_TEXTURE_LOD_BIAS, d.mip_lod_bias);
  glSamplerParameterf(s->gl, GL_TEXTURE_MIN_LOD, d.min_lod);
  glSamplerParameterf(s->gl, GL_TEXTURE_MAX_LOD, d.max_lod);
  glSamplerParameterfv(s->gl, GL_TEXTURE_BORDER_COLOR, d.border_color.data());
  if (auto error = gl_check("glCreateSamplers")) return std::unexpected(*error);
  return s;
}

platform::Result<BlendPtr> Device::create_blend_state(const BlendDesc& d) {
  if (auto fault = core_->creation_fault()) return std::unexpected(*fault);
  auto b = std::make_shared<BlendState>();
  b->desc = d;
  b->name = d.enable ? "blend" : "opaque";
  return b;
}

// ---------------------------------------------------------------------------------------------
// Immediate context.

void Device::set_render_targets(std::span<const RtvPtr> targets) {
  auto lock = core_->enter_owner("OMSetRenderTargets");
  assert(targets.size() <= 2);
  for (std::size_t i = 0; i < 2; ++i) {
    core_->targets[i] = i < targets.size() ? targets[i] : RtvPtr();
  }
  // A subresource bound as a target leaves every shader-resource slot that reads it.
  for (auto& slot : core_->resources) {
    auto view = slot.lock();
    if (!view) continue;
    for (const RtvPtr& target : targets) {
      if (target && reads_target(*view, *target)) slot.reset();
    }
  }
}

void Device::set_viewport(const Viewport& viewport) {
  auto lock = core_->enter_owner("RSSetViewports");
  core_->viewport = viewport;
}

void Device::set_scissor(const std::optional<Box>& rect) {
  auto lock = core_->enter_owner("RSSetScissorRects");
  core_->scissor = rect;
}

void Device::set_blend_state(const BlendPtr& state, std::array<float, 4> factor, std::uint32_t) {
  auto lock = core_->enter_owner("OMSetBlendState");
  core_->blend = state;
  core_->blend_factor = factor;
}

void Device::set_vertex_shader(const VertexShaderPtr& shader) {
  auto lock = core_->enter_owner("VSSetShader");
  core_->vertex_shader = shader;
}

void Device::set_pixel_shader(const PixelShaderPtr& shader) {
  auto lock = core_->enter_owner("PSSetShader");
  core_->pixel_shader = shader;
}

void Device::set_shader_resources(std::uint32_t start, std::span<const SrvPtr> views) {
  auto lock = core_->enter_owner("PSSetShaderResources");
  for (std::size_t i = 0; i < views.size() && start + i < core_->resources.size(); ++i) {
    SrvPtr view = views[i];
    // A subresource that is a current render target cannot be read at the same time.
    for (const auto& weak_target : core_->targets) {
      auto target = weak_target.lock();
      if (view && target && reads_target(*view, *target)) view.reset();
    }
    core_->resources[start + i] = view;
  }
}

void Device::set_sampler(std::uint32_t slot, const SamplerPtr& sampler) {
  auto lock = core_->enter_owner("PSSetSamplers");
  if (slot < core_->samplers.size()) core_->samplers[slot] = sampler;
}

void Device::set_constant_buffer(const BufferPtr& buffer) {
  auto lock = core_->enter_owner("SetConstantBuffers");
  core_->constant_buffer = buffer;
}

void Device::set_topology(Topology topology) {
  auto lock = core_->enter_owner("IASetPrimitiveTopology");
  core_->topology = topology;
}

void Device::draw(std::uint32_t vertex_count, std::uint32_t start_vertex) {
  auto lock = core_->enter_owner("Draw");
  Core& c = *core_;
  std::array<RtvPtr, 2> targets{c.targets[0].lock(), c.targets[1].lock()};
  const int target_count = targets[1] ? 2 : (targets[0] ? 1 : 0);
  if (target_count == 0 || !targets[0]) return;  // nothing to draw into
  GLuint fbo = 0;
  if (target_count == 1) {
    fbo = rtv_fbo(*targets[0]);
  } else {
    if (!sync_texture(*targets[0]->texture) || !sync_texture(*targets[1]->texture)) return;
    fbo = c.scratch_fbo;
    rtv_attach(fbo, GL_COLOR_ATTACHMENT0, *targets[0]);
    rtv_attach(fbo, GL_COLOR_ATTACHMENT1, *targets[1]);
    const GLenum buffers[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glNamedFramebufferDrawBuffers(fbo, 2, buffers);
  }
  if (fbo == 0) return;
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  const Viewport& vp = c.viewport;
  glViewportIndexedf(0, vp.x, vp.y, vp.width, vp.height);
  glDepthRangeIndexed(0, vp.min_depth, vp.max_depth);
  if (c.scissor) {
    // Rows count from the top, as the viewport's do (upper-left clip control).
    const Box& r = *c.scissor;
    glEnablei(GL_SCISSOR_TEST, 0);
    glScissorIndexed(0, GLint(r.left), GLint(r.top), GLsizei(r.right > r.left ? r.right - r.left : 0),
                     GLsizei(r.bottom > r.top ? r.bottom - r.top : 0));
  } else {
    glDisablei(GL_SCISSOR_TEST, 0);
  }

  auto vs = c.vertex_shader.lock();
  auto ps = c.pixel_shader.lock();
  glUseProgramStages(c.pipeline, GL_VERTEX_SHADER_BIT, vs ? vs->program : 0);
  glUseProgramStages(c.pipeline, GL_FRAGMENT_SHADER_BIT, ps ? ps->program : 0);

  auto blend = c.blend.lock();
  apply_blend(blend ? &blend->desc : nullptr, c.blend_factor);

  auto default_sampler = c.samplers[0].lock();
  std::array<std::string, 8> slot_names;
  for (GLuint unit = 0; unit < c.resources.size(); ++unit) {
    auto view = c.resources[unit].lock();
    GLuint name = view ? srv_name(*view) : 0;
    if (name == 0) name = c.empty_texture;  // an empty slot reads (0, 0, 0, 0)
    if (view) slot_names[unit] = view->name;
    glBindTextureUnit(unit, name);
    auto sampler = c.samplers[unit].lock();
    if (!sampler) sampler = default_sampler;
    glBindSampler(unit, sampler ? sampler->gl : c.default_sampler);
  }
  if (auto buffer = c.constant_buffer.lock(); buffer && sync_buffer(*buffer)) {
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffer->gl);
  } else {
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, 0);
  }
  glDrawArrays(c.topology == Topology::triangle_strip ? GL_TRIANGLE_STRIP : GL_TRIANGLES,
               GLint(start_vertex), GLsizei(vertex_count));
  log_gl("Draw");
  for (int i = 0; i < target_count; ++i) ++targets[i]->texture->writes;
  if (fbo == c.scratch_fbo) {
    // Detach, so that the scratch framebuffer keeps no released texture's storage alive.
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, 0, 0);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, 0, 0);
  }

  if (c.tracing) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::draw;
    e.vertex_shader = vs ? vs->name : "";
    e.pixel_shader = ps ? ps->name : "";
    for (int i = 0; i < target_count; ++i) e.targets.push_back(targets[i]->name);
    e.slots = slot_names;
    e.blend = blend_name(blend);
    e.blend_factor = c.blend_factor;
    e.viewport = vp;
    e.scissor = c.scissor;
    e.topology = c.topology;
    e.vertex_count = vertex_count;
    c.trace.push_back(std::move(e));
  }
}

namespace {

// A clear of `view`: one write of its texture, and a trace event while tracing.
template <typename Core>
void note_clear(Core& core, RenderTargetView& view) {
  ++view.texture->writes;
  if (core.tracing) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::clear;
    e.targets.push_back(view.name);
    core.trace.push_back(std::move(e));
  }
}

}  // namespace

void Device::clear_render_target_view(const RtvPtr& view, std::array<float, 4> rgba) {
  auto lock = core_->enter_owner("ClearRenderTargetView");
  if (!view) return;
  const GLuint fbo = rtv_fbo(*view);
  if (fbo == 0) return;
  // A clear ignores the blend state's write mask and the scissor rectangle.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisablei(GL_SCISSOR_TEST, 0);
  glClearNamedFramebufferfv(fbo, GL_COLOR, 0, rgba.data());
  note_clear(*core_, *view);
}

void Device::clear_view(const RtvPtr& view, std::array<float, 4> rgba, std::span<const Box> rects) {
  auto lock = core_->enter_owner("ClearView");
  if (!view || rects.empty()) return;
  const GLuint fbo = rtv_fbo(*view);
  if (fbo == 0) return;
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glEnablei(GL_SCISSOR_TEST, 0);
  for (const Box& r : rects) {
    if (r.right <= r.left || r.bottom <= r.top) continue;
    glScissorIndexed(0, GLint(r.left), GLint(r.top), GLsizei(r.right - r.left), GLsizei(r.bottom - r.top));
    glClearNamedFramebufferfv(fbo, GL_COLOR, 0, rgba.data());
  }
  glDisablei(GL_SCISSOR_TEST, 0);  // each draw sets the scissor it needs
  note_clear(*core_, *view);
}

void Device::clear_state() {
  auto lock = core_->enter_owner("ClearState");
  for (auto& t : core_->targets) t.reset();
  for (auto& r : core_->resources) r.reset();
  for (auto& s : core_->samplers) s.reset();
  core_->blend.reset();
  core_->blend_factor = {1, 1, 1, 1};
  core_->vertex_shader.reset();
  core_->pixel_shader.reset();
  core_->constant_buffer.reset();
  core_->viewport = {};
  core_->scissor.reset();
  core_->topology = Topology::triangle_list;
}

BoundState Device::bound_state() const {
  auto lock = core_->enter_owner("GetState");
  BoundState s;
  for (std::size_t i = 0; i < s.targets.size(); ++i) s.targets[i] = core_->targets[i].lock();
  s.viewport = core_->viewport;
  s.scissor = core_->scissor;
  s.blend = core_->blend.lock();
  s.blend_factor = core_->blend_factor;
  s.vertex_shader = core_->vertex_shader.lock();
  s.pixel_shader = core_->pixel_shader.lock();
  for (std::size_t i = 0; i < s.resources.size(); ++i) s.resources[i] = core_->resources[i].lock();
  for (std::size_t i = 0; i < s.samplers.size(); ++i) s.samplers[i] = core_->samplers[i].lock();
  s.constant_buffer = core_->constant_buffer.lock();
  s.topology = core_->topology;
  return s;
}

void Device::restore_state(const BoundState& state) {
  // Targets count: a second null target is the same binding as one target.
  const std::size_t targets = state.targets[1] ? 2 : (state.targets[0] ? 1 : 0);
  set_render_targets(std::span(state.targets.data(), targets));
  set_viewport(state.viewport);
  set_scissor(state.scissor);
  set_blend_state(state.blend, state.blend_factor);
  set_vertex_shader(state.vertex_shader);
  set_pixel_shader(state.pixel_shader);
  set_shader_resources(0, state.resources);
  for (std::uint32_t i = 0; i < state.samplers.size(); ++i) set_sampler(i, state.samplers[i]);
  set_constant_buffer(state.constant_buffer);
  set_topology(state.topology);
}

void Device::copy_resource(const TexturePtr& dest, const TexturePtr& source) {
  if (!dest || !source) return;
  const TextureDesc& a = dest->desc;
  const TextureDesc& b = source->desc;
  if (a.width != b.width || a.height != b.height || a.format != b.format ||
      a.mip_levels != b.mip_levels || a.array_size != b.array_size || dest == source) {
    std::fprintf(stderr, "[gpu] CopyResource: resources differ; nothing copied\n");
    return;
  }
  for (std::uint32_t sub = 0; sub < dest->subresources(); ++sub) {
    copy_subresource_region(dest, sub, 0, 0, source, sub, nullptr);
  }
}

void Device::copy_subresource_region(const TexturePtr& dest, std::uint32_t dest_sub,
                                     std::uint32_t x, std::uint32_t y, const TexturePtr& source,
                                     std::uint32_t source_sub, const Box* box) {
  auto lock = core_->enter_owner("CopySubresourceRegion");
  if (!dest || !source) return;
  Texture& d = *dest;
  Texture& s = *source;
  if (dest_sub >= d.subresources() || source_sub >= s.subresources() ||
      d.desc.format != s.desc.format || d.desc.usage == Usage::immutable) {
    std::fprintf(stderr, "[gpu] CopySubresourceRegion: invalid arguments; nothing copied\n");
    return;
  }
  const std::uint32_t smip = source_sub % s.desc.mip_levels, sslice = source_sub / s.desc.mip_levels;
  const std::uint32_t dmip = dest_sub % d.desc.mip_levels, dslice = dest_sub / d.desc.mip_levels;
  const std::uint32_t sw = mip_size(s.desc.width, smip), sh = mip_size(s.desc.height, smip);
  const std::uint32_t dw = mip_size(d.desc.width, dmip), dh = mip_size(d.desc.height, dmip);
  Box b = box ? *box : Box{0, 0, sw, sh};
  if (b.right > sw || b.bottom > sh || b.left >= b.right || b.top >= b.bottom ||
      x + (b.right - b.left) > dw || y + (b.bottom - b.top) > dh) {
    std::fprintf(stderr, "[gpu] CopySubresourceRegion: region out of bounds; nothing copied\n");
    return;
  }
  const std::uint32_t w = b.right - b.left, h = b.bottom - b.top;
  // A dynamic source written through map since the GPU last read it is copied from its CPU shadow:
  // one upload into the destination rather than one into the source and a GPU copy after it. Its
  // GL storage stays stale (dirty) until something samples the source itself.
  const bool shadow_newer = s.desc.usage == Usage::dynamic && s.maps == 0 && !s.shadow.empty() && (s.dirty || !s.gl_ready);
  const bool from_shadow = s.cpu_only() || shadow_newer;
  if (!from_shadow && !sync_texture(s)) return;
  if (!d.cpu_only() && !sync_texture(d)) return;
  for (int plane = 0; plane < s.planes(); ++plane) {
    const PlaneRect from = plane_rect(plane, b.left, b.top, w, h);
    const PlaneRect to = plane_rect(plane, x, y, w, h);
    const std::uint32_t bpp = gl_format(s.desc.format, plane).bytes;
    if (from_shadow && d.cpu_only()) {
      const SubLayout& sl = s.layout[source_sub];
      const SubLayout& dl = d.layout[dest_sub];
      for (std::uint32_t row = 0; row < from.h; ++row) {
        std::memcpy(d.shadow.data() + dl.offset + plane_offset(dl, plane) +
                        std::size_t(to.y + row) * dl.row_pitch + std::size_t(to.x) * bpp,
                    s.shadow.data() + sl.offset + plane_offset(sl, plane) +
                        std::size_t(from.y + row) * sl.row_pitch + std::size_t(from.x) * bpp,
                    std::size_t(from.w) * bpp);
      }
    } else if (from_shadow) {
      const SubLayout& sl = s.layout[source_sub];
      upload_plane(d, plane, dmip, dslice, to,
                   s.shadow.data() + sl.offset + plane_offset(sl, plane) +
                       std::size_t(from.y) * sl.row_pitch + std::size_t(from.x) * bpp,
                   sl.row_pitch);
    } else if (d.cpu_only()) {
      const SubLayout& dl = d.layout[dest_sub];
      const std::size_t at = dl.offset + plane_offset(dl, plane) + std::size_t(to.y) * dl.row_pitch +
                             std::size_t(to.x) * bpp;
      PlaneRect r = from;
      read_plane(s, plane, smip, sslice, r, d.shadow.data() + at, dl.row_pitch,
                 d.shadow.size() - at);
    } else {
      glCopyImageSubData(s.gl[plane], s.target, GLint(smip), GLint(from.x), GLint(from.y),
                         GLint(s.target == GL_TEXTURE_2D ? 0 : sslice), d.gl[plane], d.target,
                         GLint(dmip), GLint(to.x), GLint(to.y),
                         GLint(d.target == GL_TEXTURE_2D ? 0 : dslice), GLsizei(from.w),
                         GLsizei(from.h), 1);
    }
  }
  log_gl("CopySubresourceRegion");
  ++d.writes;
  if (core_->tracing) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::copy;
    e.targets.push_back(d.name);
    e.source = s.name;
    core_->trace.push_back(std::move(e));
  }
}

void Device::update_subresource(const TexturePtr& dest, std::uint32_t sub, const Box* box,
                                const void* data, std::uint32_t row_pitch) {
  if (!dest || data == nullptr) return;
  Texture& t = *dest;
  if (sub >= t.subresources() || t.desc.usage == Usage::immutable) return;
  const std::uint32_t mip = sub % t.desc.mip_levels, slice = sub / t.desc.mip_levels;
  const std::uint32_t mw = mip_size(t.desc.width, mip), mh = mip_size(t.desc.height, mip);
  const Box b = box ? *box : Box{0, 0, mw, mh};
  if (b.right > mw || b.bottom > mh || b.left >= b.right || b.top >= b.bottom) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (t.desc.usage == Usage::dynamic || t.desc.usage == Usage::staging) {
    std::lock_guard lock(core_->mutex);
    const SubLayout& s = t.layout[sub];
    for (int plane = 0; plane < t.planes(); ++plane) {
      const PlaneRect r = plane_rect(plane, b.left, b.top, b.right - b.left, b.bottom - b.top);
      const std::uint32_t bpp = gl_format(t.desc.format, plane).bytes;
      const std::uint8_t* from = bytes + (plane == 0 ? 0 : std::size_t(b.bottom - b.top) * row_pitch);
      for (std::uint32_t row = 0; row < r.h; ++row) {
        std::memcpy(t.shadow.data() + s.offset + plane_offset(s, plane) +
                        std::size_t(r.y + row) * s.row_pitch + std::size_t(r.x) * bpp,
                    from + std::size_t(row) * row_pitch, std::size_t(r.w) * bpp);
      }
    }
    t.dirty = true;
    ++t.writes;
    return;
  }
  auto lock = core_->enter_owner("UpdateSubresource");
  if (!sync_texture(t)) return;
  for (int plane = 0; plane < t.planes(); ++plane) {
    const PlaneRect r = plane_rect(plane, b.left, b.top, b.right - b.left, b.bottom - b.top);
    upload_plane(t, plane, mip, slice, r,
                 bytes + (plane == 0 ? 0 : std::size_t(b.bottom - b.top) * row_pitch), row_pitch);
  }
  log_gl("UpdateSubresource");
  ++t.writes;
}

void Device::update_buffer(const BufferPtr& dest, const void* data, std::uint32_t bytes) {
  if (!dest || data == nullptr) return;
  std::lock_guard lock(core_->mutex);
  std::memcpy(dest->shadow.data(), data, std::min(bytes, dest->desc.byte_width));
  dest->dirty = true;
}

platform::Result<Mapped> Device::map(const TexturePtr& texture, std::uint32_t sub, MapType type) {
  std::lock_guard lock(core_->mutex);
  ++core_->maps_seen;
  if (core_->faults.map_at != 0 && core_->maps_seen == core_->faults.map_at) {
    return std::unexpected(make_error("injected map failure", core_->faults.code));
  }
  if (!texture || sub >= texture->subresources()) {
    return std::unexpected(make_error("Map: no such subresource", hr::invalid_arg));
  }
  Texture& t = *texture;
  const bool ok = (t.desc.usage == Usage::staging &&
                   (type != MapType::write_discard) &&
                   ((type != MapType::read || (t.desc.cpu_access & cpu_access_read)) &&
                    (type == MapType::read || (t.desc.cpu_access & cpu_access_write)))) ||
                  (t.desc.usage == Usage::dynamic && type == MapType::write_discard);
  if (!ok) return std::unexpected(make_error("Map: resource not mappable this way", hr::invalid_arg));
  ++t.maps;
  const SubLayout& s = t.layout[sub];
  return Mapped{t.shadow.data() + s.offset, s.row_pitch, std::uint32_t(s.size)};
}

void Device::unmap(const TexturePtr& texture, std::uint32_t) {
  if (!texture) return;
  std::lock_guard lock(core_->mutex);
  if (texture->maps > 0) --texture->maps;
  if (texture->desc.usage == Usage::dynamic) texture->dirty = true;
  ++texture->writes;
}

platform::Result<Mapped> Device::map(const BufferPtr& buffer, MapType type) {
  std::lock_guard lock(core_->mutex);
  ++core_->maps_seen;
  if (core_->faults.map_at != 0 && core_->maps_seen == core_->faults.map_at) {
    return std::unexpected(make_error("injected map failure", core_->faults.code));
  }
  if (!buffer || buffer->desc.usage != Usage::dynamic || type != MapType::write_discard) {
    return std::unexpected(make_error("Map: buffer not mappable this way", hr::invalid_arg));
  }
  return Mapped{buffer->shadow.data(), buffer->desc.byte_width, buffer->desc.byte_width};
}

void Device::unmap(const BufferPtr& buffer) {
  if (!buffer) return;
  std::lock_guard lock(core_->mutex);
  buffer->dirty = true;
}

platform::Result<void> Device::read_subresource(const TexturePtr& source, std::uint32_t sub,
                                                std::span<const PlaneDestination> planes, const Box* box) {
  auto lock = core_->enter_owner("ReadSubresource");
  if (!source || sub >= source->subresources() || source->cpu_only() ||
      planes.size() != std::size_t(source->planes())) {
    return std::unexpected(make_error("ReadSubresource: invalid arguments", hr::invalid_arg));
  }
  Texture& s = *source;
  const std::uint32_t mip = sub % s.desc.mip_levels, slice = sub / s.desc.mip_levels;
  const std::uint32_t mw = mip_size(s.desc.width, mip), mh = mip_size(s.desc.height, mip);
  const Box b = box ? *box : Box{0, 0, mw, mh};
  if (b.left >= b.right || b.top >= b.bottom || b.right > mw || b.bottom > mh ||
      (s.planes() > 1 && ((b.left | b.top | b.right | b.bottom) & 1u) != 0)) {
    return std::unexpected(make_error("ReadSubresource: box outside the subresource", hr::invalid_arg));
  }
  const std::uint32_t w = b.right - b.left, h = b.bottom - b.top;
  for (int plane = 0; plane < s.planes(); ++plane) {
    const PlaneRect r = plane_rect(plane, b.left, b.top, w, h);
    const PlaneDestination& to = planes[std::size_t(plane)];
    const std::uint32_t bpp = gl_format(s.desc.format, plane).bytes;
    const std::size_t row = std::size_t(r.w) * bpp;
    if (to.data == nullptr || to.row_pitch % bpp != 0 || to.row_pitch < row ||
        (r.h > 0 && to.capacity < std::size_t(r.h - 1) * to.row_pitch + row)) {
      return std::unexpected(make_error("ReadSubresource: destination too small", hr::invalid_arg));
    }
  }
  if (!sync_texture(s)) return std::unexpected(make_error("ReadSubresource", hr::out_of_memory));
  for (int plane = 0; plane < s.planes(); ++plane) {
    const PlaneDestination& to = planes[std::size_t(plane)];
    read_plane(s, plane, mip, slice, plane_rect(plane, b.left, b.top, w, h), static_cast<std::uint8_t*>(to.data),
               to.row_pitch, to.capacity);
  }
  log_gl("ReadSubresource");
  if (core_->tracing) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::copy;
    e.targets.push_back("memory");
    e.source = s.name;
    core_->trace.push_back(std::move(e));
  }
  return {};
}

void Device::generate_mips(const SrvPtr& view) {
  auto lock = core_->enter_owner("GenerateMips");
  if (!view || !(view->texture->desc.misc_flags & misc_generate_mips)) return;
  if (!sync_texture(*view->texture)) return;
  glGenerateTextureMipmap(view->texture->gl[view->plane]);
  log_gl("GenerateMips");
  ++view->texture->writes;
  if (core_->tracing) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::generate_mips;
    e.targets.push_back(view->name);
    core_->trace.push_back(std::move(e));
  }
}

void Device::flush() {
  auto lock = core_->enter_owner("Flush");
  glFlush();
}

void Device::inject_faults(const FaultInjection& faults) {
  std::lock_guard lock(core_->mutex);
  core_->faults = faults;
  core_->creations_seen = 0;
  core_->maps_seen = 0;
}

void Device::set_trace(bool on) {
  std::lock_guard lock(core_->mutex);
  core_->tracing = on;
  core_->trace.clear();
}

std::vector<TraceEvent> Device::take_trace() {
  std::lock_guard lock(core_->mutex);
  return std::exchange(core_->trace, {});
}

// ---------------------------------------------------------------------------------------------

std::vector<AdapterDesc> enumerate_adapters() {
  std::vector<AdapterDesc> out;
  for (const egl::Adapter& a : egl::adapters()) out.push_back({a.kind, a.name});
  return out;
}

platform::Result<Device> create_device(AdapterKind kind) {
  const egl::Adapter* adapter = nullptr;
  for (const egl::Adapter& a : egl::adapters()) {
    if (a.kind == kind) {
      adapter = &a;
      break;
    }
  }
  if (adapter == nullptr) {
    return std::unexpected(make_error(kind == AdapterKind::hardware
                                          ? "no hardware EGL device"
                                          : "no software EGL device",
                                      hr::unsupported));
  }
  auto context = egl::create_context(*adapter);
  if (!context) return std::unexpected(context.error());
  auto core = std::make_shared<Core>();
  core->context = *context;
  core->owner = std::this_thread::get_id();
  if (!egl::make_current(core->context)) {
    return std::unexpected(make_error("eglMakeCurrent failed", hr::unsupported));
  }
  DeviceInfo& info = core->info;
  info.kind = kind;
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  info.renderer = renderer ? renderer : "";
  info.version = version ? version : "";
  info.is_software = kind == AdapterKind::software ||
                     info.renderer.find("llvmpipe") != std::string::npos ||
                     info.renderer.find("softpipe") != std::string::npos;
  GLint major = 0, minor = 0, max_size = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  info.max_texture_size = std::uint32_t(max_size);
  info.feature_level = (major > 4 || (major == 4 && minor >= 5)) ? 0xb100u
                       : major == 4                               ? 0xb000u
                                                                  : 0xa100u;

  // Direct3D's conventions: upper-left origin, depth 0..1, back faces culled with clockwise
  // (as seen on the y-down target) front faces, no depth test, no dithering.
  glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glFrontFace(GL_CW);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_DITHER);
  glDisable(GL_SCISSOR_TEST);
  glCreateVertexArrays(1, &core->vao);
  glBindVertexArray(core->vao);
  glCreateProgramPipelines(1, &core->pipeline);
  glUseProgram(0);
  glBindProgramPipeline(core->pipeline);
  glCreateFramebuffers(1, &core->scratch_fbo);
  glCreateSamplers(1, &core->default_sampler);
  glSamplerParameteri(core->default_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glSamplerParameteri(core->default_sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(core->default_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(core->default_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(core->default_sampler, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glCreateTextures(GL_TEXTURE_2D, 1, &core->empty_texture);
  glTextureStorage2D(core->empty_texture, 1, GL_RGBA8, 1, 1);
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  glTextureSubImage2D(core->empty_texture, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  if (auto error = gl_check("device set-up")) return std::unexpected(*error);
  return Device(std::move(core));
}

}  // namespace gpu
