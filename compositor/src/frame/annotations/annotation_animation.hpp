#pragma once
// Entrance animations of text annotations: what a named animation does to the text at a time.
//
// Thread-safety: pure; callable from any thread.

#include <optional>
#include <string_view>

namespace skylume {

struct AnnotationAnimation {
  float opacity = 1;  // multiplies the annotation's opacity
  float scale = 1;    // scales the text box about its centre
  float dx = 0;       // pixels of a 1080-pixel-high output (the caller scales by height / 1080)
  float dy = 0;       // same unit, positive downwards
  float reveal = 1;   // fraction of the text's width shown, from the left
};

// `name`: "none" (or absent), "fade", "rise", "pop", "slide-left", "typewriter", "pulse", compared
// exactly; any other name is no animation. `elapsed_ms` is the time since the annotation's start,
// `duration_ms` its visible length. The entrance takes 700 ms and the exit 300 ms, both shortened
// proportionally for annotations under one second ("pulse" always takes 700 ms and has no exit).
AnnotationAnimation annotation_animation(std::optional<std::string_view> name, float elapsed_ms,
                                         float duration_ms);

}  // namespace skylume
