#pragma once
// The cancellation handle of one GIF export: the engine's record, shared with the export job.
#include "compositor/src/export/gif_control.hpp"
