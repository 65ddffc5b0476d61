#pragma once
// The compositor's side of person segmentation: the step at the start of each frame that turns the
// webcam picture into a 256 x 144 RGB model input, runs the model inline (exports) or hands the
// picture to the worker thread (previews, at most 30 pictures per second), and uploads the newest
// mask into the R8 texture that the webcam pass binds as texMask.
//
// The step runs only when the scene's webcam effect mode is "blur", "custom" or "transparent", the
// frame has a webcam of its own (the look settings' webcam-present flag: never on the screen picture
// passed in its place) and segmentation was not switched off. The first such frame with a model
// path starts the segmenter; a start failure prints "[segmentation] désactivée : <message>" and
// switches segmentation off for the compositor's life (the webcam is then drawn without effect).
// The model path is used only when it names a regular file.
//
// Clip switches: a webcam picture from another decoder texture than the last one segmented starts a
// new mask generation: the pending picture and the finished mask are dropped, the mask texture is
// released (the webcam is drawn plain until the new clip's first mask) and masks of pictures
// submitted before the switch are ignored.
//
// Thread-safety: the compositor's owner thread; only the mask slot is shared with the worker.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// The segmentation step of the frame render (after the import, before any drawing). Errors end the
// frame: a failed model input (GPU) or a failed mask upload. A failed inline run prints
// "[segmentation] frame ignorée : <message>" and keeps the mask the compositor had.
platform::Result<void> segment_webcam_frame(Compositor& compositor, const GpuFrame& webcam,
                                            const FrameViews& views);

// Starts the segmenter for the model path: the inline one in synchronous mode, else the worker
// thread. Does nothing when one runs already. Errors: the Segmenter's (a path that is not a regular
// file counts as a missing model), or the thread's.
platform::Result<void> start_segmentation(Compositor& compositor, const std::string& model_path);

// Draws the webcam picture's visible part stretched to 256 x 144 into the segmentation target and
// reads it back as rows of R, G, B bytes into `out` (110 592 bytes). Leaves the segmentation target
// bound; the caller binds the canvas pipeline again.
platform::Result<void> segmentation_input(Compositor& compositor, const FrameViews& views,
                                          const std::array<float, 4>& source_rect,
                                          std::vector<std::uint8_t>& out);

// Copies the first 36 864 bytes of a mask into the mask texture (made on first use). Fewer bytes:
// "masque webcam trop court : <n> octets pour 256x144".
platform::Result<void> upload_segmentation_mask(Compositor& compositor, std::span<const std::uint8_t> mask);

// A new mask generation (clip switch): drops the waiting picture, the finished mask and the mask
// texture; masks of pictures submitted before are ignored.
void forget_segmentation_masks(Compositor& compositor);

}  // namespace skylume
