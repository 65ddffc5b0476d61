#pragma once
// Person segmentation of the webcam picture: a person-segmentation model run with ONNX Runtime (loaded
// at run time, see ort_runtime.hpp) turns a 256 x 144 RGB picture into a 256 x 144 mask, one byte per
// pixel (0 background to 255 person).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error/error.hpp"

namespace skylume {

inline constexpr int kSegmentationWidth = 256;
inline constexpr int kSegmentationHeight = 144;
// Picture: rows top first, three bytes R, G, B per pixel.
inline constexpr size_t kSegmentationPictureBytes = 256 * 144 * 3;  // 110 592
// Mask: rows top first, one byte per pixel.
inline constexpr size_t kSegmentationMaskBytes = 256 * 144;  // 36 864

// Whether a segmentation runtime can be tried: ORT_DYLIB_PATH is set and names an existing file that
// is not a directory. The runtime itself is not loaded by this check.
bool segmentation_runtime_present();

// A loaded segmentation model with its input and mask buffers (allocated once, reused by every run).
// Model contract: input "input_1", float32 [1, 144, 256, 3] (NHWC, R G B, values 0 to 1); output
// "segment_back", float32 in CPU memory, exactly 36 864 values.
//
// Thread-safety: one thread at a time per segmenter; separate segmenters may run concurrently. The
// first segmenter of the process loads the runtime and creates its environment; later ones share it.
class Segmenter {
public:
  // Loads the model at `model_path` (session with two intra-op threads and one inter-op thread).
  // Errors, one message each: "modèle de segmentation absent : <path>" (checked first; also for a
  // path that is not a regular file, such as a directory or a FIFO, which is never opened),
  // "bibliothèque ONNX Runtime introuvable (ORT_DYLIB_PATH=<debug value>) — l'effet reste éteint",
  // "ONNX Runtime a paniqué au chargement — effet désactivé" (library unusable),
  // "chargement de <path> : <runtime text>".
  static platform::Result<Segmenter> create(const std::string& model_path);

  Segmenter(Segmenter&&) noexcept;
  Segmenter& operator=(Segmenter&&) noexcept;
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;
  ~Segmenter();  // releases the session and both buffers

  struct Impl;

private:
  explicit Segmenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend platform::Result<std::span<const std::uint8_t>> run_segmentation(
      Segmenter& segmenter, std::span<const std::uint8_t> picture);
};

// Segments one 110 592-byte RGB picture. The returned view of the segmenter's 36 864-byte mask stays
// valid until the next call on the same segmenter or its release. Every check comes before the mask
// is written, so a failure leaves the previous mask as it was and the segmenter usable. Errors:
// "frame de <n> octets, 110592 attendus", "construction du tenseur d'entrée : <text>",
// "inférence : <text>", "extraction du masque : <text>", "masque de <n> valeurs, 36864 attendues".
platform::Result<std::span<const std::uint8_t>> run_segmentation(
    Segmenter& segmenter, std::span<const std::uint8_t> picture);

// The value of ORT_DYLIB_PATH as the runtime-absent message shows it: None when unset, else
// Some("...") with backslashes, double quotes and control characters escaped.
std::string ort_dylib_path_debug();

}  // namespace skylume
