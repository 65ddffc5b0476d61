#pragma once
// The OpenGL backend's concrete objects behind the opaque types of gpu.hpp, and the translation
// of the layer's enums into GL values. Only platform/gpu/gl_*.cpp include this file.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/egl_display.hpp"
#include "platform/gpu/gpu.hpp"

namespace gpu {

// GL transfer description of one plane of a format.
struct GlFormat {
  GLenum internal = 0;  // storage format
  GLenum format = 0;    // client transfer format
  GLenum type = 0;      // client transfer type
  std::uint32_t bytes = 0;  // bytes per pixel of this plane
};
// Plane 1 exists only for NV12 (the chroma plane, RG8 at half size).
GlFormat gl_format(Format format, int plane);
GLenum gl_blend(Blend blend);
GLenum gl_blend_op(BlendOp op);
GLenum gl_address(AddressMode mode);
const char* gl_error_name(GLenum error);

// Where one subresource sits in a CPU shadow (dynamic and staging textures).
struct SubLayout {
  std::size_t offset = 0;
  std::uint32_t row_pitch = 0;
  std::uint32_t width = 0;   // luma width for NV12
  std::uint32_t height = 0;  // luma height for NV12
  std::size_t size = 0;      // bytes, chroma rows included
};

namespace detail {

struct Garbage {
  std::vector<GLuint> textures, framebuffers, buffers, programs, samplers;
  bool empty() const {
    return textures.empty() && framebuffers.empty() && buffers.empty() && programs.empty() &&
           samplers.empty();
  }
};

struct Core {
  egl::Context context;
  std::thread::id owner;
  DeviceInfo info;
  std::recursive_mutex mutex;  // multithread protection of the device and its objects

  // GL objects of the device itself (owner thread).
  GLuint vao = 0, pipeline = 0, empty_texture = 0, scratch_fbo = 0;
  GLuint default_sampler = 0;  // Direct3D's default sampler state: linear, clamp

  // Releases made off the owner thread, done at the owner's next call.
  std::mutex garbage_mutex;
  Garbage garbage;

  // Bound state. Weak: like Direct3D's context the bindings do not own what they name, but a
  // released object simply reads as unbound here.
  std::array<std::weak_ptr<RenderTargetView>, 2> targets;
  Viewport viewport;
  std::optional<Box> scissor;
  std::weak_ptr<BlendState> blend;
  std::array<float, 4> blend_factor{1, 1, 1, 1};
  std::weak_ptr<VertexShader> vertex_shader;
  std::weak_ptr<PixelShader> pixel_shader;
  std::array<std::weak_ptr<ShaderResourceView>, 8> resources;
  std::array<std::weak_ptr<SamplerState>, 8> samplers;
  std::weak_ptr<Buffer> constant_buffer;
  Topology topology = Topology::triangle_list;

  // Tests.
  FaultInjection faults;
  std::uint32_t creations_seen = 0, maps_seen = 0;
  bool tracing = false;
  std::vector<TraceEvent> trace;

  ~Core();
  bool on_owner() const { return std::this_thread::get_id() == owner; }
  // Locks the device, checks the thread, makes the context current and runs queued releases.
  std::unique_lock<std::recursive_mutex> enter_owner(const char* call);
  void collect_garbage();
  // The failure injected into this creation call, if any.
  std::optional<platform::Error> creation_fault();
};

}  // namespace detail

class Texture {
public:
  std::shared_ptr<detail::Core> core;
  TextureDesc desc;  // mip_levels resolved (never 0)
  std::string name;

  // GL side (owner thread): one texture per plane.
  std::array<GLuint, 2> gl{0, 0};
  GLenum target = GL_TEXTURE_2D;
  bool gl_ready = false;

  // CPU side (guarded by the device mutex). Dynamic and staging textures keep a shadow of all
  // subresources; `dirty` marks a shadow the GL texture has not seen yet.
  std::vector<std::uint8_t> shadow;
  std::vector<SubLayout> layout;
  bool dirty = false;
  int maps = 0;
  std::uint64_t writes = 0;  // draws, clears, copies and uploads into it (device mutex)
  // Initial data of a texture created off the owner thread, uploaded with its GL object.
  std::vector<std::uint8_t> initial;
  std::vector<SubLayout> initial_layout;

  ~Texture();
  int planes() const { return desc.format == Format::nv12 ? 2 : 1; }
  std::uint32_t subresources() const { return desc.mip_levels * desc.array_size; }
  bool cpu_only() const { return desc.usage == Usage::staging; }
};

class Buffer {
public:
  std::shared_ptr<detail::Core> core;
  BufferDesc desc;
  GLuint gl = 0;
  std::vector<std::uint8_t> shadow;  // dynamic buffers
  bool dirty = false;
  ~Buffer();
};

class RenderTargetView {
public:
  TexturePtr texture;
  Format format = Format::unknown;
  int plane = 0;
  std::uint32_t mip = 0, slice = 0;
  std::uint32_t width = 0, height = 0;
  std::string name;
  GLuint fbo = 0;  // lazy, owner thread
  ~RenderTargetView();
};

class ShaderResourceView {
public:
  TexturePtr texture;
  Format format = Format::unknown;
  int plane = 0;
  std::uint32_t first_mip = 0, mip_count = 1, first_slice = 0, slice_count = 1;
  bool whole = true;  // covers every mip and slice: the texture's own name serves
  std::string name;
  GLuint view = 0;  // glTextureView when not whole; lazy, owner thread
  ~ShaderResourceView();
};

class VertexShader {
public:
  std::shared_ptr<detail::Core> core;
  std::string name;
  GLuint program = 0;
  ~VertexShader();
};

class PixelShader {
public:
  std::shared_ptr<detail::Core> core;
  std::string name;
  GLuint program = 0;
  ~PixelShader();
};

class SamplerState {
public:
  std::shared_ptr<detail::Core> core;
  SamplerDesc desc;
  GLuint gl = 0;
  ~SamplerState();
};

class BlendState {
public:
  BlendDesc desc;
  std::string name;
};

}  // namespace gpu
