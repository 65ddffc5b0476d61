#pragma once
// Person segmentation of the webcam picture.

namespace skylume {

// Whether a segmentation runtime can be tried: ORT_DYLIB_PATH is set and names an existing file that
// is not a directory. The runtime itself is not loaded by this check.
bool segmentation_runtime_present();

}  // namespace skylume
