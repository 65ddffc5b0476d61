#pragma once
// The GPU device of one preview view or export job, its "hardware, else software" fallback and
// the process-wide backend probe.
//
// A device is "hardware" when it sits on a non-software EGL device that gives an OpenGL 4.5 core
// context, and "WARP" (software) when it is Mesa's software rasteriser. Decoding is always done
// in software and uploaded as NV12, so every 4.5 device can serve video: the video-support
// request of a hardware creation asks for nothing more than the device itself.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

// The device (and its immediate context) of one view render thread or export job. Copies share
// the device (a view's prefetch thread works with a copy).
struct GpuDevice {
  gpu::Device device;
  std::uint32_t feature_level = 0;  // always 0xb100 (11_1) in a GpuDevice that exists
  bool is_warp = false;             // the software rasteriser
};

// The probe's outcome; the byte values are fixed.
enum class BackendKind : std::uint8_t { hardware = 0, cpu = 1, none = 2 };

// "hardware", "cpu", "none".
std::string_view backend_kind_name(BackendKind kind);

// Creates a device of the requested kind, with no fallback; prints nothing. Errors:
// - WARP: "WARP (rastériseur logiciel) indisponible sur cet hôte : <device error>";
// - adapter, when it opens but not with video support: "this EGL device gives no OpenGL 4.5 core
//   context with video support (<error>). ..." and else "no hardware EGL device with an OpenGL 4.5
//   core context (<error>). ...";
// - "feature level obtenu D3D_FEATURE_LEVEL(<decimal>) != 11_1";
// - "SetMultithreadProtected(TRUE) n'a pas pris".
// The calling thread becomes the device's owner.
platform::Result<GpuDevice> create_d3d_device(bool want_warp);

// The adapter first, then WARP. The first fallback of the process prints on standard error
// "[d3d] backend matériel indisponible (<adapter error>) — repli sur le backend CPU"; later ones
// print nothing (every view and export makes its own device). When both fail: "<adapter error> (le repli logiciel a échoué aussi : <WARP error>)".
platform::Result<GpuDevice> create_device_with_fallback();

// The outcome of trying the adapter, then WARP, releasing what was made; prints nothing. The
// first call in the process runs the probe; every later call returns the stored outcome.
// Thread-safety: any thread; concurrent first calls wait for the one running the probe.
BackendKind probe_backend_once();
// The same probe, run on every call (for tests and tools).
BackendKind probe_backend();

// ---- Tests: the raw device creation step. -----------------------------------------------------

enum class DriverType : std::uint8_t { hardware, warp };
// Creation flags of the raw step.
inline constexpr std::uint32_t kCreateBgraSupport = 0x20;
inline constexpr std::uint32_t kCreateVideoSupport = 0x800;

// What one raw creation gives: a device (empty when the step left it unset) and the feature level
// it reached.
struct RawDevice {
  gpu::Device device;
  std::uint32_t feature_level = 0;
};
using RawDeviceCreator =
    std::function<platform::Result<RawDevice>(DriverType driver, std::uint32_t flags)>;

// Replaces the raw creation step (an empty function restores the real one). Returns the previous.
RawDeviceCreator set_raw_device_creator(RawDeviceCreator creator);
// The real raw creation step: the first EGL device of the kind.
platform::Result<RawDevice> create_raw_device(DriverType driver, std::uint32_t flags);

}  // namespace skylume
