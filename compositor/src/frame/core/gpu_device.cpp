#include "compositor/src/frame/core/gpu_device.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace skylume {
namespace {

std::mutex g_creator_mutex;
RawDeviceCreator g_creator;  // empty: the real step

platform::Result<RawDevice> raw_create(DriverType driver, std::uint32_t flags) {
  RawDeviceCreator creator;
  {
    std::lock_guard lock(g_creator_mutex);
    creator = g_creator;
  }
  auto made = creator ? creator(driver, flags) : create_raw_device(driver, flags);
  if (!made) return made;
  // A creation that "succeeds" without a device is an unexpected failure.
  if (!made->device) return std::unexpected(gpu::make_error("Catastrophic failure", gpu::hr::unexpected));
  return made;
}

constexpr const char* kNoVideoDecoder =
    "this EGL device gives no OpenGL 4.5 core context with video support ({}). Trevalo decodes "
    "every preview and export frame in software and uploads it as NV12 to the device it "
    "composites with, so video support asks for nothing more than that context. Remote sessions "
    "and VMs without GPU passthrough land here: run on the physical machine, or update the Mesa "
    "(or vendor) OpenGL driver.";
constexpr const char* kNoAdapter =
    "no hardware EGL device with an OpenGL 4.5 core context ({}). Trevalo's compositor requires "
    "one for both preview and export. Update the Mesa (or vendor) OpenGL driver, or run on a "
    "machine with a GPU that reaches OpenGL 4.5.";

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  const auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::hardware: return "hardware";
    case BackendKind::cpu: return "cpu";
    case BackendKind::none: return "none";
  }
  return "none";
}

platform::Result<RawDevice> create_raw_device(DriverType driver, std::uint32_t) {
  auto device = gpu::create_device(driver == DriverType::warp ? gpu::AdapterKind::software
                                                              : gpu::AdapterKind::hardware);
  if (!device) return std::unexpected(device.error());
  return RawDevice{*device, device->info().feature_level};
}

RawDeviceCreator set_raw_device_creator(RawDeviceCreator creator) {
  std::lock_guard lock(g_creator_mutex);
  return std::exchange(g_creator, std::move(creator));
}

platform::Result<GpuDevice> create_d3d_device(bool want_warp) {
  RawDevice raw;
  if (want_warp) {
    auto made = raw_create(DriverType::warp, kCreateBgraSupport);
    if (!made) {
      return platform::fail("WARP (rastériseur logiciel) indisponible sur cet hôte : " +
                            made.error().text());
    }
    raw = std::move(*made);
  } else {
    auto made = raw_create(DriverType::hardware, kCreateVideoSupport | kCreateBgraSupport);
    if (!made) {
      const std::string first = made.error().text();
      auto plain = raw_create(DriverType::hardware, kCreateBgraSupport);
      if (plain) {
        plain->device = gpu::Device();  // released: only the cause was wanted
        return platform::fail(fill(kNoVideoDecoder, first));
      }
      return platform::fail(fill(kNoAdapter, first));
    }
    raw = std::move(*made);
  }
  if (raw.feature_level != 0xb100) {
    return platform::fail("feature level obtenu D3D_FEATURE_LEVEL(" +
                          std::to_string(raw.feature_level) + ") != 11_1");
  }
  raw.device.set_multithread_protected(true);
  if (!raw.device.multithread_protected()) {
    return platform::fail("SetMultithreadProtected(TRUE) n'a pas pris");
  }
  return GpuDevice{raw.device, 0xb100, want_warp};
}

platform::Result<GpuDevice> create_device_with_fallback() {
  auto hardware = create_d3d_device(false);
  if (hardware) return hardware;
  const std::string h = hardware.error().text();
  // Every view and export makes its own device: the host hears of the fallback once.
  static std::atomic<bool> fallback_told{false};
  if (!fallback_told.exchange(true)) {
    std::fprintf(stderr, "[d3d] backend matériel indisponible (%s) — repli sur le backend CPU\n",
                 h.c_str());
  }
  auto warp = create_d3d_device(true);
  if (warp) return warp;
  return platform::fail(h + " (le repli logiciel a échoué aussi : " + warp.error().text() + ")");
}

BackendKind probe_backend() {
  if (create_d3d_device(false)) return BackendKind::hardware;
  if (create_d3d_device(true)) return BackendKind::cpu;
  return BackendKind::none;
}

BackendKind probe_backend_once() {
  static const BackendKind outcome = probe_backend();
  return outcome;
}

}  // namespace skylume
