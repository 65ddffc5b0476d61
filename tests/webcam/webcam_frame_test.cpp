// The webcam in the frame render on the software device, read back from a 160 x 90 canvas: its
// rectangle, shape and mirror, the person effects with a generated segmentation model (inline as
// the exports run it and on the worker thread as the previews do), and the segmentation step's
// guards (model path, webcam of the clip's own, clip switches, bad masks), and what the frames hand
// the worker on an injected clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/frame/webcam/segmentation.hpp"
#include "compositor/src/frame/webcam/webcam_pass.hpp"
#include "compositor/src/frame/webcam/webcam_segmentation.hpp"
#include "tests/support/segmentation_models.hpp"
#include "tests/support/gpu_pictures.hpp"

namespace skylume {
namespace {

using namespace std::chrono_literals;
using Rgba = std::array<float, 4>;

struct Yuv {
  std::uint8_t y, u, v;
};
constexpr Yuv kRed{63, 102, 240};
constexpr Yuv kBlue{32, 240, 118};
constexpr Yuv kGrey{120, 128, 128};

// An NV12 picture whose left half is `left` and right half `right`.
GpuFrame two_colour_picture(gpu::Device& device, std::uint32_t w, std::uint32_t h, Yuv left, Yuv right) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) bytes[std::size_t{y} * w + x] = x < w / 2 ? left.y : right.y;
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      const Yuv& c = x < w / 4 ? left : right;
      std::uint8_t* p = bytes.data() + std::size_t{w} * h + std::size_t{y} * w + 2 * x;
      p[0] = c.u;
      p[1] = c.v;
    }
  }
  GpuFrame frame = test::nv12_picture(device, w, h, bytes);
  EXPECT_TRUE(frame.texture != nullptr);
  return frame;
}

// The colour the layer shader gives an NV12 sample (BT.709, limited range).
Rgba colour_of(Yuv c) {
  const float yy = (c.y - 16.0f) / 219.0f, uu = c.u - 128.0f, vv = c.v - 128.0f;
  auto sat = [](float x) { return std::clamp(x, 0.0f, 1.0f); };
  return {sat(yy + 0.00703035761f * vv), sat(yy - 0.000836160732f * uu - 0.00208973233f * vv),
          sat(yy + 0.00828392897f * uu), 1.0f};
}

// A scene whose webcam rectangle is (0.5, 0.2, 0.4, 0.6): 64 x 54 pixels at (80, 18).
Scene webcam_scene() {
  Scene s;
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.webcamPath = "webcam.mp4";
  clip.sourceEndSec = 10.0;
  s.clips = {clip};
  s.layout.preset = "default";
  s.layout.webcamShape = "rectangle";
  s.layout.webcamRect = SceneRect{0.5f, 0.2f, 0.4f, 0.6f};
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{"#000000"};
  return s;
}

FeatureConfig plain_config() {
  FeatureConfig config;
  config.id = "test";
  return config;
}

class EnvGuard {
public:
  EnvGuard() {
    if (const char* value = std::getenv("ORT_DYLIB_PATH")) saved_ = value;
  }
  ~EnvGuard() {
    if (saved_) ::setenv("ORT_DYLIB_PATH", saved_->c_str(), 1);
    else ::unsetenv("ORT_DYLIB_PATH");
  }

private:
  std::optional<std::string> saved_;
};

class WebcamFrameTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto made = create_d3d_device(true);
    if (made) device_ = new GpuDevice(*made);
  }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
  }
  void SetUp() override {
    if (!device_) GTEST_SKIP() << "no software device";
    auto c = Compositor::create(*device_, 160, 90);
    ASSERT_TRUE(c.has_value());
    compositor_.emplace(std::move(*c));
    screen_ = two_colour_picture(c_().device, 64, 36, kGrey, kGrey);
    webcam_ = two_colour_picture(c_().device, 64, 36, kRed, kBlue);
    c_().replace_scene(webcam_scene());
  }
  void TearDown() override { compositor_.reset(); }

  Compositor& c_() { return *compositor_; }

  // Skips unless the runtime and the generated models exist; points ORT_DYLIB_PATH at the runtime.
  std::optional<std::string> model(const char* name) {
    if (::access(test_support::onnx_runtime_library().c_str(), R_OK) != 0) return std::nullopt;
    auto dir = test_support::segmentation_models();
    if (!dir) return std::nullopt;
    ::setenv("ORT_DYLIB_PATH", test_support::onnx_runtime_library().c_str(), 1);
    return *dir + "/" + name + ".onnx";
  }

  void set_effect(const std::string& mode, std::optional<std::string> model_path,
                  std::optional<SceneBackground> background = std::nullopt) {
    Scene s = webcam_scene();
    s.webcamEffect = SceneWebcamEffect{mode, 0.0f, std::move(background), std::move(model_path)};
    c_().replace_scene(std::move(s));
  }

  void render(const GpuFrame& webcam) {
    auto done = render_frame(c_(), screen_, webcam, 0.0f, plain_config());
    ASSERT_TRUE(done.has_value()) << done.error().text();
    auto frame = c_().read_frame_rgba();
    ASSERT_TRUE(frame.has_value());
    frame_ = std::move(*frame);
  }
  void render() { render(webcam_); }

  Rgba at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = frame_.pixels.data() + (std::size_t{y} * frame_.width + x) * 4;
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
  }
  void expect_colour(std::uint32_t x, std::uint32_t y, const Rgba& want, const std::string& what) const {
    const Rgba got = at(x, y);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(got[i], want[i], 0.03f) << what << " at (" << x << ", " << y << ") channel " << i;
    }
  }

  static GpuDevice* device_;
  std::optional<Compositor> compositor_;
  GpuFrame screen_, webcam_;
  RgbaFrame frame_;
  EnvGuard env_;
};

GpuDevice* WebcamFrameTest::device_ = nullptr;

// Points of the 64 x 54 webcam rectangle at (80, 18): a quarter in from each side, and outside.
constexpr std::uint32_t kLeftX = 96, kRightX = 128, kMidY = 45;

TEST_F(WebcamFrameTest, WebcamAtItsRectangleScreenOutsideAndMirror) {
  struct Case {
    bool mirror;
    Yuv left, right;
  };
  for (const Case& k : {Case{false, kRed, kBlue}, Case{true, kBlue, kRed}}) {
    SCOPED_TRACE(k.mirror ? "mirrored" : "plain");
    c_().render_params.webcamMirror = k.mirror;
    render();
    expect_colour(kLeftX, kMidY, colour_of(k.left), "webcam left");
    expect_colour(kRightX, kMidY, colour_of(k.right), "webcam right");
    expect_colour(40, kMidY, colour_of(kGrey), "screen left of the webcam");
    expect_colour(112, 8, colour_of(kGrey), "screen above the webcam");
    expect_colour(112, 82, colour_of(kGrey), "screen below the webcam");
  }
}

TEST_F(WebcamFrameTest, WebcamPresentFlagOffDrawsNoWebcam) {
  c_().render_params.webcamPresent = false;
  render();
  expect_colour(kLeftX, kMidY, colour_of(kGrey), "screen where the webcam would be");
}

TEST_F(WebcamFrameTest, ShapeDecidesWhatCornersShow) {
  struct Case {
    std::uint32_t shape;
    Yuv corner;  // five pixels in from the top-left corner
  };
  for (const Case& k : {Case{0, kRed}, Case{1, kGrey}}) {
    SCOPED_TRACE(k.shape);
    c_().render_params.webcamShape = k.shape;
    render();
    expect_colour(85, 23, colour_of(k.corner), "corner");
    expect_colour(kLeftX, kMidY, colour_of(kRed), "inside");
  }
}

TEST(WebcamPlacement, CircleOnTheDefaultPresetOfAFullHdCanvas) {
  FrameLayout layout;
  layout.params.webcamShape = 1;
  layout.params.webcamMirror = true;
  layout.preset.now = layout.preset.prev = preset_layout_for("default");
  layout.webcam_size_factor = {1.0f, 1.0f};
  layout.webcam_aspect = 1.0f;
  WebcamFrame frame{nullptr, 1920.0f, 1080.0f, 0.5f, 1.0f, 1280.0f, 720.0f};
  const WebcamLook look = webcam_placement(layout, frame);
  EXPECT_NEAR(look.place.size_px.x, 320.0f, 1e-3);
  EXPECT_NEAR(look.place.size_px.y, 320.0f, 1e-3);
  EXPECT_NEAR(look.place.rect.x + look.place.rect.w, 0.8125f + 0.16666667f, 1e-6);
  EXPECT_NEAR(look.place.rect.y + look.place.rect.h, 0.6666667f + 0.2962963f, 1e-6);
  EXPECT_NEAR(look.place.radius, 160.0f, 1e-3);
  EXPECT_EQ(look.fade, 1.0f);
  // A square window of the 640 x 720 picture in its 1280-wide texture: 640 x 640 centred, mirrored.
  EXPECT_NEAR(look.place.source_window[0], 0.5f, 1e-6);
  EXPECT_NEAR(look.place.source_window[2], 0.0f, 1e-6);
  EXPECT_NEAR(look.place.source_window[1], 0.5f - 320.0f / 720.0f, 1e-6);
  EXPECT_NEAR(look.place.source_window[3], 0.5f + 320.0f / 720.0f, 1e-6);

  // The switch to camera full screen complete: the whole canvas, no radius.
  layout.camera_fullscreen = {1.0f, 1.0f};
  layout.camera_switch_progress = 1.0f;
  const WebcamLook full = webcam_placement(layout, frame);
  EXPECT_EQ(full.place.rect, (CanvasRect{0.0f, 0.0f, 1.0f, 1.0f}));
  EXPECT_EQ(full.fade, 0.0f);
  EXPECT_EQ(full.place.radius, 0.0f);
}

TEST(WebcamPlacement, AnchorKeepsItsEdgesWhenTheWebcamShrinks) {
  struct Case {
    const char* anchor;
    CanvasRect want;
  };
  const Case cases[] = {
      {"bottom-right", {0.2f + 0.4f * 0.3f, 0.2f + 0.5f * 0.3f, 0.28f, 0.35f}},
      {"top-left", {0.2f, 0.2f, 0.28f, 0.35f}},
      {"middle", {0.2f + 0.4f * 0.15f, 0.2f + 0.5f * 0.15f, 0.28f, 0.35f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.anchor);
    Scene scene;
    scene.layout.webcamAnchor = k.anchor;
    FrameLayout layout;
    layout.regions.now.webcam_rect = layout.regions.prev.webcam_rect = SceneRect{0.2f, 0.2f, 0.4f, 0.5f};
    layout.webcam_size_factor = {0.7f, 0.7f};
    const WebcamLook look = webcam_placement(layout, WebcamFrame{&scene, 1000.0f, 1000.0f});
    EXPECT_NEAR(look.place.rect.x, k.want.x, 1e-6);
    EXPECT_NEAR(look.place.rect.y, k.want.y, 1e-6);
    EXPECT_NEAR(look.place.rect.w, k.want.w, 1e-6);
    EXPECT_NEAR(look.place.rect.h, k.want.h, 1e-6);
  }
}

// The left-half model cuts the person (left) out; the right half shows what the effect puts there.
TEST_F(WebcamFrameTest, PersonEffectsWithTheInlineSegmenter) {
  auto path = model("left_half");
  if (!path) GTEST_SKIP() << "no ONNX Runtime or no python onnx module";
  struct Case {
    std::string mode;
    std::optional<SceneBackground> background;
    Rgba right;
  };
  const Case cases[] = {
      {"transparent", std::nullopt, colour_of(kGrey)},
      {"custom", SceneBackground{SceneBackground::Color{"#ff00ff"}}, Rgba{1.0f, 0.0f, 1.0f, 1.0f}},
  };
  c_().set_synchronous_segmentation(true);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    set_effect(k.mode, *path, k.background);
    render();
    ASSERT_TRUE(c_().mask_texture.has_value());
    expect_colour(kLeftX, kMidY, colour_of(kRed), "the person");
    expect_colour(kRightX, kMidY, k.right, "behind the person");
  }
}

// The preview path: the first frame starts the worker, the next hands it the picture, and the frame
// after the mask is published draws with it.
TEST_F(WebcamFrameTest, WorkerMaskReachesAFollowingFrame) {
  auto path = model("left_half");
  if (!path) GTEST_SKIP() << "no ONNX Runtime or no python onnx module";
  set_effect("transparent", *path);
  render();
  ASSERT_TRUE(c_().segmentation_worker);
  render();  // the throttle's first answer is yes: the picture goes to the worker
  {
    std::unique_lock lock(c_().latest_mask->mutex);
    ASSERT_TRUE(c_().latest_mask->stored.wait_for(lock, 60s, [&] { return c_().latest_mask->published >= 1; }));
  }
  render();
  ASSERT_TRUE(c_().mask_texture.has_value());
  expect_colour(kLeftX, kMidY, colour_of(kRed), "the person");
  expect_colour(kRightX, kMidY, colour_of(kGrey), "cut out");

  // A clip switch (another webcam decoder texture): the old clip's finished mask is dropped and the
  // webcam is drawn plain until the new clip's own mask arrives.
  render();  // hands over another picture when the throttle allows
  {
    std::lock_guard lock(c_().latest_mask->mutex);
    c_().latest_mask->mask = std::vector<std::uint8_t>(256 * 144, 255);  // as if the old clip's arrived
  }
  const std::uint64_t generation = c_().latest_mask->generation;
  const GpuFrame other = two_colour_picture(c_().device, 64, 36, kRed, kBlue);
  render(other);
  EXPECT_EQ(c_().latest_mask->generation, generation + 1);
  EXPECT_FALSE(c_().mask_texture.has_value());
  expect_colour(kRightX, kMidY, colour_of(kBlue), "plain webcam after the switch");
  c_().set_synchronous_segmentation(true);  // joins the worker
  EXPECT_FALSE(c_().segmentation_worker);
}

// What the compositor hands its worker, on a clock the test moves: a fake model that blocks on its
// first picture and logs each picture's first byte (the red of the webcam's top-left pixel).
struct GatedModel final : MaskModel {
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> seen;
    bool open = false;
    void set_open() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  explicit GatedModel(std::shared_ptr<Log> log) : log(std::move(log)) {}
  platform::Result<std::span<const std::uint8_t>> run(std::span<const std::uint8_t> picture) override {
    std::unique_lock lock(log->mutex);
    log->seen.push_back(picture[0]);
    log->changed.notify_all();
    log->changed.wait(lock, [&] { return log->open; });
    mask.assign(kSegmentationMaskBytes, 255);
    return std::span<const std::uint8_t>(mask);
  }
  std::shared_ptr<Log> log;
  std::vector<std::uint8_t> mask;
};

TEST_F(WebcamFrameTest, WorkerGetsAtMostThirtyPicturesASecondAndTheNewestWaitingOneWins) {
  auto log = std::make_shared<GatedModel::Log>();
  auto worker = SegmentationWorker::start(std::make_unique<GatedModel>(log), c_().latest_mask);
  ASSERT_TRUE(worker.has_value());
  c_().segmentation_worker = std::shared_ptr<SegmentationWorker>(std::move(*worker));
  struct Open {
    std::shared_ptr<GatedModel::Log> log;
    ~Open() { log->set_open(); }  // never leave the worker blocked for the compositor to join
  } open_at_exit{log};
  set_effect("transparent", "/the/worker/is/already/running.onnx");
  const IntervalThrottle::Clock::time_point t0{};
  std::chrono::nanoseconds now{0};
  c_().segmentation_throttle.clock = [&] { return t0 + now; };

  // Frames on the clock, each with a grey webcam of its own luma; the picture handed over is that
  // frame's. The throttle allows 0, 34 and 68 ms (1/30 s apart); the model is busy with the first.
  const struct {
    std::chrono::milliseconds at;
    std::uint8_t luma;
  } frames[] = {{0ms, 40}, {20ms, 90}, {34ms, 140}, {50ms, 90}, {68ms, 190}, {80ms, 90}};
  for (const auto& f : frames) {
    now = f.at;
    const GpuFrame grey = two_colour_picture(c_().device, 64, 36, {f.luma, 128, 128}, {f.luma, 128, 128});
    c_().device.copy_subresource_region(webcam_.texture, 0, 0, 0, grey.texture, 0);
    render();
    if (f.at == 0ms) {
      std::unique_lock lock(log->mutex);
      ASSERT_TRUE(log->changed.wait_for(lock, 30s, [&] { return !log->seen.empty(); }));
    }
  }
  log->set_open();
  {
    std::unique_lock lock(c_().latest_mask->mutex);
    ASSERT_TRUE(c_().latest_mask->stored.wait_for(lock, 30s, [&] { return c_().latest_mask->published >= 2; }));
  }
  // The first picture, then only the newest of those waiting (the 34 ms one was replaced at 68 ms);
  // none of the frames between the throttle's answers.
  auto red_of = [](std::uint8_t luma) { return int(std::lround(colour_of({luma, 128, 128})[0] * 255.0f)); };
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->seen.size(), 2u);
  EXPECT_NEAR(log->seen[0], red_of(40), 3);
  EXPECT_NEAR(log->seen[1], red_of(190), 3);
}

TEST_F(WebcamFrameTest, SegmentationGuards) {
  auto path = model("left_half");
  if (!path) GTEST_SKIP() << "no ONNX Runtime or no python onnx module";

  // The screen picture passed in place of a missing webcam is never segmented.
  c_().set_synchronous_segmentation(true);
  set_effect("transparent", *path);
  c_().render_params.webcamPresent = false;
  render(screen_);
  EXPECT_FALSE(c_().segmenter);
  EXPECT_FALSE(c_().mask_texture.has_value());

  // A model that gives the wrong number of values: the frame goes on without a mask.
  c_().render_params.webcamPresent = true;
  set_effect("transparent", *model("double"));
  testing::internal::CaptureStderr();
  render();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[segmentation] frame ignorée : masque de 73728 valeurs, 36864 attendues\n");
  EXPECT_FALSE(c_().mask_texture.has_value());
  expect_colour(kRightX, kMidY, colour_of(kBlue), "plain webcam");
  EXPECT_FALSE(c_().segmentation_disabled);
}

TEST_F(WebcamFrameTest, ModelPathThatIsNotARegularFileDisablesWithoutHanging) {
  const std::string fifo = ::testing::TempDir() + "webcam-model-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  set_effect("blur", fifo);
  testing::internal::CaptureStderr();
  render();
  const std::string printed = testing::internal::GetCapturedStderr();
  ::unlink(fifo.c_str());
  EXPECT_EQ(printed, "[segmentation] désactivée : modèle de segmentation absent : " + fifo + "\n");
  EXPECT_TRUE(c_().segmentation_disabled);
  EXPECT_FALSE(c_().segmentation_worker);
  expect_colour(kRightX, kMidY, colour_of(kBlue), "plain webcam");
}

}  // namespace
}  // namespace skylume
