#pragma once
// The system cursor type of a cursor, from the name it was loaded by.

#include <optional>
#include <string_view>

namespace pointrel {

// One of "arrow", "text", "wait", "crosshair", "up-arrow", "resize-nwse", "resize-nesw",
// "resize-ew", "resize-ns", "move", "not-allowed", "pointer", "app-starting", "help" for the names
// that cursor themes give these shapes (core cursor-font names and CSS names), nothing for other
// or empty names.
std::optional<std::string_view> cursor_type_from_name(std::string_view name);

}  // namespace pointrel
