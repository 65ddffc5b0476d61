// Device creation with fallback and the backend probe, with the raw creation step replaced so
// that every outcome and message can be reached; plus the real devices of this machine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compositor/src/frame/core/gpu_device.hpp"

namespace {

using namespace skylume;

struct Call {
  DriverType driver;
  std::uint32_t flags;
};

// A creator that fails the listed (driver, flags) combinations with DXGI_ERROR_UNSUPPORTED and
// makes a real software device otherwise.
class FakeCreator {
public:
  struct Rule {
    DriverType driver;
    std::uint32_t flags;  // 0: any flags
    std::string message;
  };
  explicit FakeCreator(std::vector<Rule> failing) : failing_(std::move(failing)) {
    previous_ = set_raw_device_creator([this](DriverType driver, std::uint32_t flags) {
      calls.push_back({driver, flags});
      for (const Rule& r : failing_) {
        if (r.driver == driver && (r.flags == 0 || r.flags == flags)) {
          return platform::Result<RawDevice>(
              std::unexpected(gpu::make_error(r.message, gpu::hr::unsupported)));
        }
      }
      if (level_override) {
        auto made = create_raw_device(DriverType::warp, flags);
        if (made) made->feature_level = level_override;
        return made;
      }
      if (empty_device) return platform::Result<RawDevice>(RawDevice{});
      return create_raw_device(DriverType::warp, flags);
    });
  }
  ~FakeCreator() { set_raw_device_creator(previous_); }
  std::vector<Call> calls;
  std::uint32_t level_override = 0;
  bool empty_device = false;

private:
  std::vector<Rule> failing_;
  RawDeviceCreator previous_;
};

TEST(GpuDevice, ProbeOutcomes) {
  {
    FakeCreator creator({});
    EXPECT_EQ(probe_backend(), BackendKind::hardware);
  }
  {
    FakeCreator creator({{DriverType::hardware, 0, "no adapter"}});
    EXPECT_EQ(probe_backend(), BackendKind::cpu);
  }
  {
    FakeCreator creator({{DriverType::hardware, 0, "no adapter"}, {DriverType::warp, 0, "no warp"}});
    EXPECT_EQ(probe_backend(), BackendKind::none);
  }
  EXPECT_EQ(backend_kind_name(BackendKind::hardware), "hardware");
  EXPECT_EQ(backend_kind_name(BackendKind::cpu), "cpu");
  EXPECT_EQ(backend_kind_name(BackendKind::none), "none");
}

TEST(GpuDevice, ProbeRunsOnceAndKeepsItsAnswer) {
  FakeCreator creator({{DriverType::hardware, 0, "no adapter"}});
  const BackendKind first = probe_backend_once();
  const std::size_t calls = creator.calls.size();
  EXPECT_EQ(first, BackendKind::cpu);
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(probe_backend_once(), first);
  EXPECT_EQ(creator.calls.size(), calls);  // no device made by the second call
}

TEST(GpuDevice, AdapterWithoutVideoSupportGetsTheDecoderText) {
  FakeCreator creator({{DriverType::hardware, kCreateVideoSupport | kCreateBgraSupport, "Pas de vidéo"}});
  auto made = create_d3d_device(false);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text().rfind("this EGL device gives no OpenGL 4.5 core context with video support "
                                      "(Pas de vidéo (0x887A0004)). Trevalo decodes every preview",
                                      0),
            0u)
      << made.error().text();
  EXPECT_NE(made.error().text().find("or update the Mesa (or vendor) OpenGL driver."), std::string::npos);
  ASSERT_EQ(creator.calls.size(), 2u);
  EXPECT_EQ(creator.calls[1].flags, kCreateBgraSupport);

  // The fallback prints that text and runs on WARP, which is asked for BGRA support only.
  testing::internal::CaptureStderr();
  auto fallback = create_device_with_fallback();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->is_warp);
  EXPECT_EQ(fallback->feature_level, 0xb100u);
  EXPECT_EQ(err.rfind("[d3d] backend matériel indisponible (this EGL device gives no OpenGL 4.5 core "
                      "context with video support (",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(") — repli sur le backend CPU\n"), std::string::npos);
  EXPECT_EQ(creator.calls.back().driver, DriverType::warp);
  EXPECT_EQ(creator.calls.back().flags, kCreateBgraSupport);
}

TEST(GpuDevice, NoAdapterAndNoWarpGivesBothCauses) {
  FakeCreator creator({{DriverType::hardware, 0, "aucun adaptateur"}, {DriverType::warp, 0, "pas de WARP"}});
  auto hardware = create_d3d_device(false);
  ASSERT_FALSE(hardware.has_value());
  const std::string h = hardware.error().text();
  EXPECT_EQ(h.rfind("no hardware EGL device with an OpenGL 4.5 core context (aucun adaptateur (0x887A0004)). "
                    "Trevalo's compositor requires one",
                    0),
            0u)
      << h;
  auto warp = create_d3d_device(true);
  ASSERT_FALSE(warp.has_value());
  EXPECT_EQ(warp.error().text(),
            "WARP (rastériseur logiciel) indisponible sur cet hôte : pas de WARP (0x887A0004)");

  testing::internal::CaptureStderr();
  auto both = create_device_with_fallback();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().text(), h + " (le repli logiciel a échoué aussi : " + warp.error().text() + ")");
}

// Every view and export falls back on its own; the line is printed by the first fallback of the
// process only (an earlier test of this program may have printed it already).
TEST(GpuDevice, FallbackLineAtMostOncePerProcess) {
  FakeCreator creator({{DriverType::hardware, 0, "aucun adaptateur"}});
  testing::internal::CaptureStderr();
  auto first = create_device_with_fallback();
  auto second = create_device_with_fallback();
  const std::string both = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->is_warp);
  std::size_t lines = 0;
  for (auto at = both.find("[d3d] backend matériel indisponible"); at != std::string::npos;
       at = both.find("[d3d] backend matériel indisponible", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 1u) << both;
  // Run alone (as ctest runs each test), this process had not fallen back before.
  if (testing::GTEST_FLAG(filter) == "GpuDevice.FallbackLineAtMostOncePerProcess") {
    EXPECT_EQ(lines, 1u) << both;
  }
  testing::internal::CaptureStderr();
  auto third = create_device_with_fallback();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(third.has_value());
}

TEST(GpuDevice, WrongLevelAndMissingDeviceAreErrors) {
  {
    FakeCreator creator({});
    creator.level_override = 0xb000;
    auto made = create_d3d_device(true);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), "feature level obtenu D3D_FEATURE_LEVEL(45056) != 11_1");
  }
  {
    FakeCreator creator({});
    creator.empty_device = true;
    auto made = create_d3d_device(true);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(),
              "WARP (rastériseur logiciel) indisponible sur cet hôte : Catastrophic failure (0x8000FFFF)");
  }
}

// On this machine: WARP is Mesa's software rasteriser.
TEST(GpuDevice, RealWarpDevice) {
  auto made = create_d3d_device(true);
  if (!made) GTEST_SKIP() << made.error().text();
  EXPECT_TRUE(made->is_warp);
  EXPECT_EQ(made->feature_level, 0xb100u);
  EXPECT_TRUE(made->device.info().is_software);
  GpuDevice copy = *made;  // copies share the device
  EXPECT_TRUE(copy.device == made->device);
}

}  // namespace
