#pragma once
// The compositor's GLSL 4.50 shaders, validated with glslangValidator at build time and embedded
// in the library as text. Names are the file names without extension: "layer_vs", "layer_ps",
// "fullscreen_vs", "copy_ps", "nv12_luma_ps", "nv12_chroma_ps", "blur_down_ps", "blur_up_ps",
// "gaussian_ps", "snapshot_mip_ps", "snapshot_copy_ps".
//
// Thread-safety: constant data; any thread.

#include <string_view>
#include <vector>

namespace skylume::shaders {

// The shader's source text, empty when there is no shader of that name.
std::string_view source(std::string_view name);
// Every embedded shader's name.
std::vector<std::string_view> names();

}  // namespace skylume::shaders
