#pragma once
// The GPU layer: the subset of a Direct3D 11 device and immediate context that the compositor,
// the decoders and the exports use, with Direct3D's meanings and conventions, implemented on
// OpenGL 4.5 core through EGL (platform/gpu/egl_display.* and platform/gpu/gl_*.cpp).
//
// Conventions (the same as Direct3D 11):
// - texture row 0 is the top row; texture coordinate (0, 0) is the top-left corner;
// - clip-space y points up and +1 maps to the top of the render target; viewports count y down,
//   and gl_FragCoord counts like SV_Position ((0.5, 0.5) is the top-left pixel's centre);
// - a read-back (a staging map) returns the top row first, rows `row_pitch` bytes apart;
// - rasterizer: back faces culled, clockwise (on screen, y down) is front;
// - an empty shader-resource slot reads (0, 0, 0, 0);
// - binding a texture as a render target removes it from the shader-resource slots (and a
//   shader-resource binding of a texture that is a current render target is dropped);
// - NV12 is a luma plane (R8, W x H) and a chroma plane (RG8, W/2 x H/2); an R8 view names the
//   luma plane and an RG8 view the chroma plane; a map lays NV12 out as H rows of luma followed,
//   at H x row_pitch, by H/2 rows of interleaved U, V.
//
// Errors are platform::Error values whose text is "message (0xXXXXXXXX)" with a Direct3D/DXGI
// result code (see make_error); creation errors carry no further context.
//
// Threads. A Device belongs to the thread that created it: its GL context is current there and
// only there. From any thread one may create textures, buffers and views, map and unmap dynamic
// and staging resources (CPU-side records: the GL object is made and filled on the owner thread
// at its first use) and release any object (a release off the owner thread is queued and done by
// the owner, or just frees memory once the device has gone). Everything else ("owner thread"
// below) must run on the owner thread; calling it elsewhere is a programming error (assert).
// A per-device recursive mutex serialises all calls, standing for Direct3D's multithread
// protection.
//
// Objects are reference counted (std::shared_ptr) and keep their identity for their whole life,
// so they can key maps. Copies of a Device share one device.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace gpu {

// ---------------------------------------------------------------------------------------------
// Result codes (the Direct3D / DXGI HRESULT values this layer reports).
namespace hr {
inline constexpr std::uint32_t fail = 0x80004005;            // E_FAIL
inline constexpr std::uint32_t pointer = 0x80004003;         // E_POINTER
inline constexpr std::uint32_t unexpected = 0x8000FFFF;      // E_UNEXPECTED
inline constexpr std::uint32_t out_of_memory = 0x8007000E;   // E_OUTOFMEMORY
inline constexpr std::uint32_t invalid_arg = 0x80070057;     // E_INVALIDARG
inline constexpr std::uint32_t not_found = 0x887A0002;       // DXGI_ERROR_NOT_FOUND
inline constexpr std::uint32_t unsupported = 0x887A0004;     // DXGI_ERROR_UNSUPPORTED
inline constexpr std::uint32_t device_removed = 0x887A0005;  // DXGI_ERROR_DEVICE_REMOVED
}  // namespace hr

// "0x" and eight upper-case hexadecimal digits: format_code(0x8000FFFF) == "0x8000FFFF".
std::string format_code(std::uint32_t code);
// The error of a failed call: "message (0xXXXXXXXX)"; the code alone when message is empty.
platform::Error make_error(std::string_view message, std::uint32_t code);

// ---------------------------------------------------------------------------------------------
// Descriptions.

enum class Format : std::uint8_t {
  unknown,  // in a view description: the texture's own format
  rgba8,    // DXGI_FORMAT_R8G8B8A8_UNORM
  bgra8,    // DXGI_FORMAT_B8G8R8A8_UNORM
  r8,       // DXGI_FORMAT_R8_UNORM
  rg8,      // DXGI_FORMAT_R8G8_UNORM
  r16f,     // DXGI_FORMAT_R16_FLOAT
  nv12,     // DXGI_FORMAT_NV12 (textures only; views are r8 or rg8)
};
// Bytes per pixel of a single-plane format (0 for unknown and nv12).
std::uint32_t bytes_per_pixel(Format format);

enum class Usage : std::uint8_t { default_, immutable, dynamic, staging };

// Bind flags (D3D11_BIND_*).
inline constexpr std::uint32_t bind_shader_resource = 0x8;
inline constexpr std::uint32_t bind_render_target = 0x20;
inline constexpr std::uint32_t bind_constant_buffer = 0x4;
// CPU access flags (D3D11_CPU_ACCESS_*).
inline constexpr std::uint32_t cpu_access_write = 0x10000;
inline constexpr std::uint32_t cpu_access_read = 0x20000;
// Miscellaneous flags (D3D11_RESOURCE_MISC_*).
inline constexpr std::uint32_t misc_generate_mips = 0x1;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;  // 0: the full chain down to 1 x 1
  std::uint32_t array_size = 1;
  Format format = Format::rgba8;
  Usage usage = Usage::default_;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access = 0;
  std::uint32_t misc_flags = 0;
};

struct BufferDesc {
  std::uint32_t byte_width = 0;
  Usage usage = Usage::default_;
  std::uint32_t bind_flags = bind_constant_buffer;
  std::uint32_t cpu_access = 0;
};

// Initial data of one subresource (mip-major within each slice, as Direct3D orders them).
// For NV12 the luma rows come first and the chroma rows follow at height x row_pitch.
struct SubresourceData {
  const void* data = nullptr;
  std::uint32_t row_pitch = 0;
};

// A render-target view names one mip of one array slice.
struct RenderTargetViewDesc {
  Format format = Format::unknown;
  std::uint32_t mip_slice = 0;
  std::uint32_t array_slice = 0;
};

// A shader-resource view names a range of mips of a range of slices.
struct ShaderResourceViewDesc {
  Format format = Format::unknown;
  std::uint32_t most_detailed_mip = 0;
  std::uint32_t mip_levels = UINT32_MAX;  // UINT32_MAX: all from most_detailed_mip down
  std::uint32_t first_array_slice = 0;
  std::uint32_t array_size = UINT32_MAX;  // UINT32_MAX: all from first_array_slice
};

enum class Filter : std::uint8_t { min_mag_mip_point, min_mag_mip_linear, min_mag_linear_mip_point };
enum class AddressMode : std::uint8_t { wrap, mirror, clamp, border };
struct SamplerDesc {
  Filter filter = Filter::min_mag_mip_linear;
  AddressMode address_u = AddressMode::clamp;
  AddressMode address_v = AddressMode::clamp;
  AddressMode address_w = AddressMode::clamp;
  float mip_lod_bias = 0;
  std::uint32_t max_anisotropy = 0;
  std::array<float, 4> border_color{0, 0, 0, 0};
  float min_lod = 0;
  float max_lod = 3.402823466e+38f;
};

enum class Blend : std::uint8_t {
  zero, one, src_color, inv_src_color, src_alpha, inv_src_alpha, dest_alpha, inv_dest_alpha,
  dest_color, inv_dest_color, blend_factor, inv_blend_factor,
};
enum class BlendOp : std::uint8_t { add, subtract, rev_subtract, min, max };
// Render target 0's blending, which applies to every bound target (independent blending off).
struct BlendDesc {
  bool enable = false;
  Blend src = Blend::one;
  Blend dest = Blend::zero;
  BlendOp op = BlendOp::add;
  Blend src_alpha = Blend::one;
  Blend dest_alpha = Blend::zero;
  BlendOp op_alpha = BlendOp::add;
  std::uint8_t write_mask = 0xF;
};

enum class Topology : std::uint8_t { triangle_list, triangle_strip };

struct Viewport {
  float x = 0, y = 0, width = 0, height = 0, min_depth = 0, max_depth = 1;
};

// A region of a subresource, right and bottom exclusive (D3D11_BOX without depth).
struct Box {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box&) const = default;
};

enum class MapType : std::uint8_t { read, write, read_write, write_discard };

struct Mapped {
  void* data = nullptr;
  std::uint32_t row_pitch = 0;    // bytes between rows; padded (a multiple of 256)
  std::uint32_t depth_pitch = 0;  // bytes of the whole subresource
};

// Where Device::read_subresource writes one plane: rows `row_pitch` bytes apart (at least the
// plane's row of bytes, a whole number of texels), `capacity` bytes in all.
struct PlaneDestination {
  void* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::size_t capacity = 0;
};

// ---------------------------------------------------------------------------------------------
// Objects (opaque; the backend keeps their concrete state).

class Texture;
class Buffer;
class RenderTargetView;
class ShaderResourceView;
class VertexShader;
class PixelShader;
class SamplerState;
class BlendState;
using TexturePtr = std::shared_ptr<Texture>;
using BufferPtr = std::shared_ptr<Buffer>;
using RtvPtr = std::shared_ptr<RenderTargetView>;
using SrvPtr = std::shared_ptr<ShaderResourceView>;
using VertexShaderPtr = std::shared_ptr<VertexShader>;
using PixelShaderPtr = std::shared_ptr<PixelShader>;
using SamplerPtr = std::shared_ptr<SamplerState>;
using BlendPtr = std::shared_ptr<BlendState>;

// Any thread.
const TextureDesc& describe(const Texture& texture);
const BufferDesc& describe(const Buffer& buffer);
// The texture a view was made on (the view keeps it alive).
const TexturePtr& texture_of(const RenderTargetView& view);
const TexturePtr& texture_of(const ShaderResourceView& view);
// Size of the mip a render-target view names.
std::uint32_t view_width(const RenderTargetView& view);
std::uint32_t view_height(const RenderTargetView& view);
// Debug names, shown in the call trace. Any thread.
void set_name(Texture& texture, std::string name);
void set_name(RenderTargetView& view, std::string name);
void set_name(ShaderResourceView& view, std::string name);
void set_name(BlendState& state, std::string name);
const std::string& name_of(const Texture& texture);
// How many times the texture was written: draws into one of its views, clears, copies, uploads and
// write maps. Two readings that agree mean nothing changed it in between. Owner thread.
std::uint64_t write_count(const Texture& texture);

// ---------------------------------------------------------------------------------------------
// The device.

enum class AdapterKind : std::uint8_t { hardware, software };

// What the device is; read once at creation.
struct DeviceInfo {
  AdapterKind kind = AdapterKind::software;
  bool is_software = true;          // Mesa's software rasteriser (llvmpipe, softpipe)
  std::string renderer;             // GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::string version;              // GL_VERSION
  std::uint32_t feature_level = 0;  // 0xb100 (11_1) for an OpenGL 4.5 core context
  std::uint32_t max_texture_size = 0;
  bool hardware_video_decode = false;  // never in this layer: decoding is software, NV12 uploaded
};

// One entry of the call trace (Device::set_trace): which passes ran with which targets, slots and
// states. Objects appear by their debug names ("" when unnamed).
struct TraceEvent {
  enum class Kind : std::uint8_t { draw, clear, copy, update, map, generate_mips };
  Kind kind = Kind::draw;
  std::string vertex_shader, pixel_shader;  // draw
  std::vector<std::string> targets;         // draw, clear; copy/update/map: the destination
  std::array<std::string, 8> slots;         // draw: shader-resource slots 0..7 ("" when empty)
  std::string blend;                        // draw: blend state name
  std::array<float, 4> blend_factor{};      // draw
  Viewport viewport;                        // draw
  std::optional<Box> scissor;               // draw
  Topology topology = Topology::triangle_strip;
  std::uint32_t vertex_count = 0;
  std::string source;  // copy
};

// Failures to inject, for tests (llvmpipe never fails on its own). Counters start at the call of
// Device::inject_faults: the creation_at-th following creation call (textures, buffers, views,
// shaders, samplers, blend states) fails with `code`, likewise the map_at-th map. 0 = never.
struct FaultInjection {
  std::uint32_t creation_at = 0;
  std::uint32_t map_at = 0;
  std::uint32_t code = hr::out_of_memory;
};

namespace detail {
struct Core;
}

// What the immediate context has bound, as Direct3D's Get calls read it back: a pass that draws in
// the middle of another's draws takes it first and puts it back after (Device::bound_state).
struct BoundState {
  std::array<RtvPtr, 2> targets;
  Viewport viewport;
  std::optional<Box> scissor;
  BlendPtr blend;
  std::array<float, 4> blend_factor{1, 1, 1, 1};
  VertexShaderPtr vertex_shader;
  PixelShaderPtr pixel_shader;
  std::array<SrvPtr, 8> resources;
  std::array<SamplerPtr, 8> samplers;
  BufferPtr constant_buffer;
  Topology topology = Topology::triangle_list;
};

class Device {
public:
  Device() = default;  // an empty handle; use create_device
  explicit Device(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const Device& other) const { return core_ == other.core_; }

  // Any thread.
  const DeviceInfo& info() const;
  bool is_owner_thread() const;
  // Multithread protection is always on; the calls exist for callers that set and check it.
  void set_multithread_protected(bool on);
  bool multithread_protected() const;

  // --- Creation. Textures, buffers and views: any thread. Shaders, samplers, blend states:
  // owner thread. Initial data is copied.
  platform::Result<TexturePtr> create_texture_2d(const TextureDesc& desc,
                                                 std::span<const SubresourceData> initial = {});
  platform::Result<BufferPtr> create_buffer(const BufferDesc& desc, const void* initial = nullptr);
  // No description: the whole resource in its own format (mip 0 and slice 0 for a target).
  platform::Result<RtvPtr> create_render_target_view(const TexturePtr& texture,
                                                     const RenderTargetViewDesc* desc = nullptr);
  platform::Result<SrvPtr> create_shader_resource_view(const TexturePtr& texture,
                                                       const ShaderResourceViewDesc* desc = nullptr);
  // GLSL 4.50 sources; `name` labels errors and the call trace.
  platform::Result<VertexShaderPtr> create_vertex_shader(std::string_view name, std::string_view glsl);
  platform::Result<PixelShaderPtr> create_pixel_shader(std::string_view name, std::string_view glsl);
  platform::Result<SamplerPtr> create_sampler_state(const SamplerDesc& desc);
  platform::Result<BlendPtr> create_blend_state(const BlendDesc& desc);

  // --- Immediate context. Owner thread unless stated.
  // Up to two targets; an empty span unbinds. Null entries are allowed.
  void set_render_targets(std::span<const RtvPtr> targets);
  void set_render_target(const RtvPtr& target) { set_render_targets(std::span(&target, 1)); }
  void set_viewport(const Viewport& viewport);
  // Draws leave the target's pixels outside `rect` alone (a scissor rectangle with the
  // rasteriser's scissor test on); none, the default: the whole target. Clears ignore it.
  void set_scissor(const std::optional<Box>& rect);
  // A null state is opaque (no blending). The factor feeds Blend::blend_factor.
  void set_blend_state(const BlendPtr& state, std::array<float, 4> factor = {1, 1, 1, 1},
                       std::uint32_t sample_mask = 0xFFFFFFFF);
  void set_vertex_shader(const VertexShaderPtr& shader);
  void set_pixel_shader(const PixelShaderPtr& shader);
  // Pixel-shader resource slots 0..7; null entries empty their slot.
  void set_shader_resources(std::uint32_t start_slot, std::span<const SrvPtr> views);
  void set_shader_resource(std::uint32_t slot, const SrvPtr& view) {
    set_shader_resources(slot, std::span(&view, 1));
  }
  // Sampler slots 0..7. GL pairs samplers with texture units: unit i samples with sampler slot i
  // when it is set, else with slot 0, else with Direct3D's default state (linear, clamp).
  void set_sampler(std::uint32_t slot, const SamplerPtr& sampler);
  // Constant buffer 0 of the vertex and the pixel stage (the only constant buffer slot).
  void set_constant_buffer(const BufferPtr& buffer);
  void set_topology(Topology topology);
  void draw(std::uint32_t vertex_count, std::uint32_t start_vertex = 0);
  void clear_render_target_view(const RtvPtr& view, std::array<float, 4> rgba);
  // ClearView of a render target view: only the pixels inside `rects` (the scissor rectangle and
  // the write mask ignored); one write of the texture. No rects: nothing.
  void clear_view(const RtvPtr& view, std::array<float, 4> rgba, std::span<const Box> rects);
  // Unbinds everything and restores the defaults.
  void clear_state();
  // Everything bound now (objects released since read as unbound), and every binding set back
  // to what `state` holds.
  BoundState bound_state() const;
  void restore_state(const BoundState& state);

  // Whole-resource copy between textures of one size, format and layout.
  void copy_resource(const TexturePtr& dest, const TexturePtr& source);
  // Copies `box` (the whole subresource when null) of source subresource to (x, y) of dest's.
  // Subresource index = mip + slice x mip_levels.
  void copy_subresource_region(const TexturePtr& dest, std::uint32_t dest_subresource,
                               std::uint32_t x, std::uint32_t y, const TexturePtr& source,
                               std::uint32_t source_subresource, const Box* box = nullptr);
  // Writes rows into a default-usage texture (box: the whole subresource when null).
  void update_subresource(const TexturePtr& dest, std::uint32_t subresource, const Box* box,
                          const void* data, std::uint32_t row_pitch);
  void update_buffer(const BufferPtr& dest, const void* data, std::uint32_t bytes);

  // Maps: staging textures for read (and write), dynamic textures and buffers with write_discard.
  // Any thread for dynamic and staging resources. A read map sees the last copy into the staging
  // texture (copies complete before they return). The pitches are padded; honour row_pitch.
  platform::Result<Mapped> map(const TexturePtr& texture, std::uint32_t subresource, MapType type);
  void unmap(const TexturePtr& texture, std::uint32_t subresource);
  platform::Result<Mapped> map(const BufferPtr& buffer, MapType type);
  void unmap(const BufferPtr& buffer);

  // Reads a subresource of a GPU texture (not staging) straight into caller memory, one
  // destination per plane (NV12: the luma plane, then the W/2 x H/2 interleaved chroma plane), each
  // at its own row pitch: a read-back without a staging copy in between. Errors
  // (E_INVALIDARG): no such subresource, a staging texture, a plane count other than the
  // texture's, a null destination, a pitch that is not a whole number of texels or shorter than a
  // row, rows that do not fit their capacity, a box outside the subresource, empty, or (NV12) at odd
  // coordinates; nothing is written then. With `box`, only that region is read, each plane's
  // destination holding the box's first texel of that plane (NV12 chroma: the box halved). Recorded
  // in the trace as a copy to "memory". Owner thread.
  platform::Result<void> read_subresource(const TexturePtr& source, std::uint32_t subresource,
                                          std::span<const PlaneDestination> planes, const Box* box = nullptr);

  // Fills the mips below the view's most detailed one (texture made with misc_generate_mips).
  void generate_mips(const SrvPtr& view);
  // Submits queued GL work.
  void flush();

  // --- Tests.
  void inject_faults(const FaultInjection& faults);
  // Starts (clearing the trace) or stops recording TraceEvents.
  void set_trace(bool on);
  std::vector<TraceEvent> take_trace();

  const std::shared_ptr<detail::Core>& core() const { return core_; }

private:
  std::shared_ptr<detail::Core> core_;
};

// ---------------------------------------------------------------------------------------------
// Adapters and device creation (platform/gpu/egl_display.cpp).

struct AdapterDesc {
  AdapterKind kind = AdapterKind::software;
  std::string name;  // the EGL device's DRM render node, or "software"
};
// The EGL devices of the process, hardware ones first. Any thread.
std::vector<AdapterDesc> enumerate_adapters();

// Creates a device on the first adapter of `kind` and makes its OpenGL 4.5 core context current
// on the calling thread, which becomes the owner. Errors: no such adapter (DXGI_ERROR_UNSUPPORTED)
// or the EGL step that failed, "eglCreateContext: EGL_BAD_MATCH (0x887A0004)".
platform::Result<Device> create_device(AdapterKind kind);

}  // namespace gpu
