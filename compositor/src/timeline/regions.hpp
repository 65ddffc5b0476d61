#pragma once
// The timed regions of a scene evaluated at a time: speed segments and time conversions, the zoom
// camera, the cursor-following focus and the layout regions.

#include "compositor/src/timeline/autofocus.hpp"
#include "compositor/src/timeline/layout_regions.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "compositor/src/timeline/zoom.hpp"
