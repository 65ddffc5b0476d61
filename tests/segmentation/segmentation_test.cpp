// The segmentation model runner against tiny generated models (tests/segmentation/make_models.py) and
// the ONNX Runtime library that scripts/setup puts in .deps/onnxruntime.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/frame/webcam/ort_runtime.hpp"
#include "compositor/src/frame/webcam/segmentation.hpp"
#include "tests/support/segmentation_models.hpp"

namespace fs = std::filesystem;
using skylume::Segmenter;
using skylume::run_segmentation;

namespace {

const std::string kScript = std::string(SKYLUME_SOURCE_DIR) + "/tests/segmentation/make_models.py";
const std::string kRuntime = std::string(SKYLUME_SOURCE_DIR) + "/.deps/onnxruntime/libonnxruntime.so.1";
// The generated models, shared with the other tests that load them.
std::optional<std::string> models() { return test_support::segmentation_models(); }

class EnvGuard {
public:
  EnvGuard() {
    const char* value = std::getenv("ORT_DYLIB_PATH");
    if (value != nullptr) saved_ = value;
  }
  ~EnvGuard() {
    if (saved_) ::setenv("ORT_DYLIB_PATH", saved_->c_str(), 1);
    else ::unsetenv("ORT_DYLIB_PATH");
  }

private:
  std::optional<std::string> saved_;
};

// Needs the runtime library and python's onnx; points ORT_DYLIB_PATH at the library.
class WithRuntime : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kRuntime.c_str(), R_OK) != 0) GTEST_SKIP() << "no ONNX Runtime at " << kRuntime << " (scripts/setup)";
    if (!models()) GTEST_SKIP() << "/usr/bin/python3 has no onnx module (python3-onnx)";
    ::setenv("ORT_DYLIB_PATH", kRuntime.c_str(), 1);
  }
  std::string model(const char* name) const { return *models() + "/" + name + ".onnx"; }
  EnvGuard env_;
};

std::optional<Segmenter> load(const std::string& path) {
  auto segmenter = Segmenter::create(path);
  if (!segmenter) {
    ADD_FAILURE() << segmenter.error().text();
    return std::nullopt;
  }
  return std::move(*segmenter);
}

size_t pixel(int x, int y) { return static_cast<size_t>(y) * skylume::kSegmentationWidth + x; }

}  // namespace

TEST(Segmentation, CreateReportsMissingModelThenMissingRuntime) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> ort;
    std::string model;
    std::string message;
  };
  const std::string dir = fs::temp_directory_path().string();
  // A FIFO nobody writes to: opening it as a model would block for ever.
  const std::string fifo = dir + "/segmentation-model-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_fifo{fifo};
  const Case cases[] = {
      // The model is checked first, even when the runtime is missing too.
      {std::nullopt, "/nonexistent/model.onnx", "modèle de segmentation absent : /nonexistent/model.onnx"},
      // An embedded NUL must not cut the path down to an existing file.
      {std::nullopt, kScript + std::string("\0x", 2), "modèle de segmentation absent : " + kScript + std::string("\0x", 2)},
      // Only regular files are models: a FIFO or a directory is refused before anything opens it.
      {std::nullopt, fifo, "modèle de segmentation absent : " + fifo},
      {std::nullopt, dir, "modèle de segmentation absent : " + dir},
      {std::nullopt, kScript,
       "bibliothèque ONNX Runtime introuvable (ORT_DYLIB_PATH=None) — l'effet reste éteint"},
      {dir, kScript,
       "bibliothèque ONNX Runtime introuvable (ORT_DYLIB_PATH=Some(\"" + dir + "\")) — l'effet reste éteint"},
      {"", kScript, "bibliothèque ONNX Runtime introuvable (ORT_DYLIB_PATH=Some(\"\")) — l'effet reste éteint"},
      {"/no/such\\dir/\"lib\"\n\t\x01\x7f\xc3\xa9\xff.so", kScript,
       "bibliothèque ONNX Runtime introuvable (ORT_DYLIB_PATH=Some(\"/no/such\\\\dir/\\\"lib\\\"\\n\\t\\u{1}"
       "\\u{7f}\xc3\xa9\\xFF.so\")) — l'effet reste éteint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.ort) ::setenv("ORT_DYLIB_PATH", c.ort->c_str(), 1);
    else ::unsetenv("ORT_DYLIB_PATH");
    EXPECT_FALSE(skylume::segmentation_runtime_present());
    auto segmenter = Segmenter::create(c.model);
    ASSERT_FALSE(segmenter);
    EXPECT_EQ(segmenter.error().text(), c.message);
  }
}

TEST(Segmentation, LibraryThatIsNotTheRuntimeIsReportedAsALoadingPanic) {
  if (skylume::ort::ort_library_loads() > 0) GTEST_SKIP() << "the runtime is already loaded in this process";
  EnvGuard env;
  for (const std::string& library : {kScript, std::string("/usr/lib/x86_64-linux-gnu/libm.so.6")}) {
    if (::access(library.c_str(), R_OK) != 0) continue;
    ::setenv("ORT_DYLIB_PATH", library.c_str(), 1);
    ASSERT_TRUE(skylume::segmentation_runtime_present());
    auto segmenter = Segmenter::create(kScript);
    ASSERT_FALSE(segmenter);
    EXPECT_EQ(segmenter.error().text(), "ONNX Runtime a paniqué au chargement — effet désactivé") << library;
  }
}

TEST_F(WithRuntime, MaskClampsAndTruncatesTheModelOutput) {
  auto segmenter = load(model("bias"));
  ASSERT_TRUE(segmenter);
  const std::vector<std::uint8_t> black(skylume::kSegmentationPictureBytes, 0);
  auto mask = run_segmentation(*segmenter, black);
  ASSERT_TRUE(mask) << mask.error().text();
  ASSERT_EQ(mask->size(), skylume::kSegmentationMaskBytes);
  // Model output -0.2, 0, 0.5, 0.999, 1, 3, NaN, then zeros.
  const std::vector<std::uint8_t> head(mask->begin(), mask->begin() + 8);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 0, 127, 254, 255, 255, 0, 0}));
  EXPECT_EQ(std::count(mask->begin(), mask->end(), 0), static_cast<long>(mask->size()) - 4);
}

TEST_F(WithRuntime, PictureIsReadAsRowsOfRgbScaledToOne) {
  auto segmenter = load(model("bias"));
  ASSERT_TRUE(segmenter);
  // The model passes the red channel through: full red shows as 255, green and blue as nothing.
  std::vector<std::uint8_t> picture(skylume::kSegmentationPictureBytes, 0);
  picture[pixel(10, 3) * 3 + 0] = 255;
  picture[pixel(11, 3) * 3 + 1] = 255;
  picture[pixel(12, 3) * 3 + 2] = 255;
  picture[pixel(255, 143) * 3 + 0] = 255;
  auto mask = run_segmentation(*segmenter, picture);
  ASSERT_TRUE(mask) << mask.error().text();
  EXPECT_EQ((*mask)[pixel(10, 3)], 255);
  EXPECT_EQ((*mask)[pixel(11, 3)], 0);
  EXPECT_EQ((*mask)[pixel(12, 3)], 0);
  EXPECT_EQ((*mask)[pixel(255, 143)], 255);
  EXPECT_EQ((*mask)[pixel(3, 10)], 0);

  // Each run rewrites the whole mask in place; a refused picture leaves it as it was.
  picture.assign(picture.size(), 0);
  picture[pixel(20, 20) * 3] = 255;
  auto second = run_segmentation(*segmenter, picture);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data(), mask->data());
  EXPECT_EQ((*second)[pixel(10, 3)], 0);
  EXPECT_EQ((*second)[pixel(20, 20)], 255);
  for (size_t size : {skylume::kSegmentationPictureBytes - 1, skylume::kSegmentationPictureBytes + 3, size_t{0}}) {
    std::vector<std::uint8_t> wrong(size, 255);
    auto refused = run_segmentation(*segmenter, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "frame de " + std::to_string(size) + " octets, 110592 attendus");
  }
  EXPECT_EQ((*second)[pixel(20, 20)], 255);
  EXPECT_EQ((*second)[pixel(0, 0)], 0);
}

TEST_F(WithRuntime, ModelsOutsideTheContractFailWithTheirStep) {
  const std::string garbage = *models() + "/garbage.onnx";
  std::ofstream(garbage) << "not a model";
  {
    auto segmenter = Segmenter::create(garbage);
    ASSERT_FALSE(segmenter);
    EXPECT_TRUE(segmenter.error().text().starts_with("chargement de " + garbage + " : ")) << segmenter.error().text();
  }
  struct Case {
    const char* model;
    std::string prefix;  // the whole message, or its start when it ends with " : "
  };
  const Case cases[] = {
      {"double", "masque de 73728 valeurs, 36864 attendues"},
      {"int_output", "extraction du masque : "},
      {"other_name", "extraction du masque : "},
      {"wrong_input", "inférence : "},
  };
  const std::vector<std::uint8_t> picture(skylume::kSegmentationPictureBytes, 255);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto segmenter = load(model(c.model));
    ASSERT_TRUE(segmenter);
    auto mask = run_segmentation(*segmenter, picture);
    ASSERT_FALSE(mask);
    if (c.prefix.ends_with(" : ")) {
      EXPECT_TRUE(mask.error().text().starts_with(c.prefix)) << mask.error().text();
      EXPECT_GT(mask.error().text().size(), c.prefix.size()) << "the reason is missing";
    } else {
      EXPECT_EQ(mask.error().text(), c.prefix);
    }
  }
}

TEST_F(WithRuntime, SegmentersShareOneRuntimeAndRunConcurrently) {
  auto a = load(model("bias"));
  ASSERT_TRUE(a);
  auto b = load(model("bias"));
  ASSERT_TRUE(b);
  EXPECT_EQ(skylume::ort::ort_library_loads(), 1);
  std::vector<std::uint8_t> red(skylume::kSegmentationPictureBytes, 0);
  for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
  bool ok_a = false, ok_b = false;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      auto mask = run_segmentation(*b, red);
      ok_b = mask && (*mask)[pixel(100, 100)] == 255;
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto mask = run_segmentation(*a, red);
    ok_a = mask && (*mask)[pixel(100, 100)] == 255;
  }
  other.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}
