// Device core, object release and the small translations of the GL backend.

#include <cinttypes>
#include <cstdio>

#include "platform/gpu/gl_backend.hpp"

namespace gpu {

std::string format_code(std::uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08" PRIX32, code);
  return buffer;
}

platform::Error make_error(std::string_view message, std::uint32_t code) {
  if (message.empty()) return platform::Error(format_code(code));
  return platform::Error(std::string(message) + " (" + format_code(code) + ")");
}

std::uint32_t bytes_per_pixel(Format format) {
  switch (format) {
    case Format::rgba8:
    case Format::bgra8: return 4;
    case Format::r8: return 1;
    case Format::rg8:
    case Format::r16f: return 2;
    case Format::unknown:
    case Format::nv12: return 0;
  }
  return 0;
}

GlFormat gl_format(Format format, int plane) {
  switch (format) {
    case Format::rgba8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
    // Stored as RGBA; only the client transfer order differs, so sampling and rendering see the
    // channels where Direct3D has them.
    case Format::bgra8: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4};
    case Format::r8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1};
    case Format::rg8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2};
    case Format::r16f: return {GL_R16F, GL_RED, GL_HALF_FLOAT, 2};
    case Format::nv12:
      return plane == 0 ? GlFormat{GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1}
                        : GlFormat{GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2};
    case Format::unknown: break;
  }
  return {};
}

GLenum gl_blend(Blend blend) {
  switch (blend) {
    case Blend::zero: return GL_ZERO;
    case Blend::one: return GL_ONE;
    case Blend::src_color: return GL_SRC_COLOR;
    case Blend::inv_src_color: return GL_ONE_MINUS_SRC_COLOR;
    case Blend::src_alpha: return GL_SRC_ALPHA;
    case Blend::inv_src_alpha: return GL_ONE_MINUS_SRC_ALPHA;
    case Blend::dest_alpha: return GL_DST_ALPHA;
    case Blend::inv_dest_alpha: return GL_ONE_MINUS_DST_ALPHA;
    case Blend::dest_color: return GL_DST_COLOR;
    case Blend::inv_dest_color: return GL_ONE_MINUS_DST_COLOR;
    case Blend::blend_factor: return GL_CONSTANT_COLOR;
    case Blend::inv_blend_factor: return GL_ONE_MINUS_CONSTANT_COLOR;
  }
  return GL_ONE;
}

GLenum gl_blend_op(BlendOp op) {
  switch (op) {
    case BlendOp::add: return GL_FUNC_ADD;
    case BlendOp::subtract: return GL_FUNC_SUBTRACT;
    case BlendOp::rev_subtract: return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOp::min: return GL_MIN;
    case BlendOp::max: return GL_MAX;
  }
  return GL_FUNC_ADD;
}

GLenum gl_address(AddressMode mode) {
  switch (mode) {
    case AddressMode::wrap: return GL_REPEAT;
    case AddressMode::mirror: return GL_MIRRORED_REPEAT;
    case AddressMode::clamp: return GL_CLAMP_TO_EDGE;
    case AddressMode::border: return GL_CLAMP_TO_BORDER;
  }
  return GL_CLAMP_TO_EDGE;
}

const char* gl_error_name(GLenum error) {
  switch (error) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    default: return "GL error";
  }
}

namespace detail {

namespace {
void delete_now(const Garbage& g) {
  if (!g.textures.empty()) glDeleteTextures(GLsizei(g.textures.size()), g.textures.data());
  if (!g.framebuffers.empty()) {
    glDeleteFramebuffers(GLsizei(g.framebuffers.size()), g.framebuffers.data());
  }
  if (!g.buffers.empty()) glDeleteBuffers(GLsizei(g.buffers.size()), g.buffers.data());
  if (!g.samplers.empty()) glDeleteSamplers(GLsizei(g.samplers.size()), g.samplers.data());
  for (GLuint program : g.programs) glDeleteProgram(program);
}
}  // namespace

Core::~Core() {
  if (on_owner() && (egl::is_current(context) || egl::make_current(context))) {
    collect_garbage();
    glDeleteVertexArrays(1, &vao);
    glDeleteProgramPipelines(1, &pipeline);
    glDeleteTextures(1, &empty_texture);
    glDeleteFramebuffers(1, &scratch_fbo);
    glDeleteSamplers(1, &default_sampler);
    egl::release_current(context);
  }
  // Off the owner thread EGL defers the destruction while the owner still has the context
  // current; destroying the context frees every object it still holds.
  egl::destroy(context);
}

std::unique_lock<std::recursive_mutex> Core::enter_owner(const char* call) {
  std::unique_lock lock(mutex);
  if (!on_owner()) {
    std::fprintf(stderr, "[gpu] %s called off the device's owner thread\n", call);
    assert(!"GL call off the device's owner thread");
  }
  if (!egl::is_current(context)) egl::make_current(context);
  collect_garbage();
  return lock;
}

void Core::collect_garbage() {
  Garbage g;
  {
    std::lock_guard lock(garbage_mutex);
    if (garbage.empty()) return;
    std::swap(g, garbage);
  }
  delete_now(g);
}

std::optional<platform::Error> Core::creation_fault() {
  std::lock_guard lock(mutex);
  ++creations_seen;
  if (faults.creation_at != 0 && creations_seen == faults.creation_at) {
    return make_error("injected creation failure", faults.code);
  }
  return std::nullopt;
}

// Deletes GL names now when the owner thread releases them, else queues them for the owner.
void release(Core& core, GLuint name, std::vector<GLuint> Garbage::*list) {
  if (name == 0) return;
  if (core.on_owner()) {
    std::lock_guard lock(core.mutex);
    if (egl::is_current(core.context) || egl::make_current(core.context)) {
      Garbage g;
      (g.*list).push_back(name);
      delete_now(g);
      return;
    }
  }
  std::lock_guard lock(core.garbage_mutex);
  (core.garbage.*list).push_back(name);
}

}  // namespace detail

Texture::~Texture() {
  for (GLuint name : gl) detail::release(*core, name, &detail::Garbage::textures);
}
Buffer::~Buffer() { detail::release(*core, gl, &detail::Garbage::buffers); }
RenderTargetView::~RenderTargetView() {
  detail::release(*texture->core, fbo, &detail::Garbage::framebuffers);
}
ShaderResourceView::~ShaderResourceView() {
  detail::release(*texture->core, view, &detail::Garbage::textures);
}
VertexShader::~VertexShader() { detail::release(*core, program, &detail::Garbage::programs); }
PixelShader::~PixelShader() { detail::release(*core, program, &detail::Garbage::programs); }
SamplerState::~SamplerState() { detail::release(*core, gl, &detail::Garbage::samplers); }

const TextureDesc& describe(const Texture& texture) { return texture.desc; }
const BufferDesc& describe(const Buffer& buffer) { return buffer.desc; }
const TexturePtr& texture_of(const RenderTargetView& view) { return view.texture; }
const TexturePtr& texture_of(const ShaderResourceView& view) { return view.texture; }
std::uint32_t view_width(const RenderTargetView& view) { return view.width; }
std::uint32_t view_height(const RenderTargetView& view) { return view.height; }
void set_name(Texture& texture, std::string name) { texture.name = std::move(name); }
void set_name(RenderTargetView& view, std::string name) { view.name = std::move(name); }
void set_name(ShaderResourceView& view, std::string name) { view.name = std::move(name); }
void set_name(BlendState& state, std::string name) { state.name = std::move(name); }
const std::string& name_of(const Texture& texture) { return texture.name; }

std::uint64_t write_count(const Texture& texture) {
  std::lock_guard lock(texture.core->mutex);
  return texture.writes;
}

}  // namespace gpu
