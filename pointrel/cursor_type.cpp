#include "pointrel/cursor_type.hpp"

#include <array>
#include <utility>

namespace pointrel {
namespace {

struct NamedType {
  std::string_view name;
  std::string_view type;
};

// Theme cursors are named after the X core cursor font and after CSS; both spellings are listed.
constexpr std::array kCursorNames = std::to_array<NamedType>({
    {"left_ptr", "arrow"}, {"default", "arrow"}, {"arrow", "arrow"}, {"top_left_arrow", "arrow"},
    {"left_arrow", "arrow"},
    {"xterm", "text"}, {"text", "text"}, {"ibeam", "text"}, {"vertical-text", "text"},
    {"watch", "wait"}, {"wait", "wait"},
    {"crosshair", "crosshair"}, {"cross", "crosshair"}, {"tcross", "crosshair"},
    {"sb_up_arrow", "up-arrow"}, {"up-arrow", "up-arrow"}, {"up_arrow", "up-arrow"}, {"center_ptr", "up-arrow"},
    {"nwse-resize", "resize-nwse"}, {"size_fdiag", "resize-nwse"}, {"bd_double_arrow", "resize-nwse"},
    {"top_left_corner", "resize-nwse"}, {"bottom_right_corner", "resize-nwse"}, {"nw-resize", "resize-nwse"},
    {"se-resize", "resize-nwse"},
    {"nesw-resize", "resize-nesw"}, {"size_bdiag", "resize-nesw"}, {"fd_double_arrow", "resize-nesw"},
    {"top_right_corner", "resize-nesw"}, {"bottom_left_corner", "resize-nesw"}, {"ne-resize", "resize-nesw"},
    {"sw-resize", "resize-nesw"},
    {"ew-resize", "resize-ew"}, {"sb_h_double_arrow", "resize-ew"}, {"h_double_arrow", "resize-ew"},
    {"size_hor", "resize-ew"}, {"col-resize", "resize-ew"}, {"left_side", "resize-ew"},
    {"right_side", "resize-ew"}, {"e-resize", "resize-ew"}, {"w-resize", "resize-ew"},
    {"split_h", "resize-ew"},
    {"ns-resize", "resize-ns"}, {"sb_v_double_arrow", "resize-ns"}, {"v_double_arrow", "resize-ns"},
    {"size_ver", "resize-ns"}, {"row-resize", "resize-ns"}, {"top_side", "resize-ns"},
    {"bottom_side", "resize-ns"}, {"n-resize", "resize-ns"}, {"s-resize", "resize-ns"},
    {"split_v", "resize-ns"},
    {"fleur", "move"}, {"move", "move"}, {"all-scroll", "move"}, {"size_all", "move"},
    {"not-allowed", "not-allowed"}, {"crossed_circle", "not-allowed"}, {"no-drop", "not-allowed"},
    {"forbidden", "not-allowed"}, {"circle", "not-allowed"},
    {"hand2", "pointer"}, {"hand1", "pointer"}, {"hand", "pointer"}, {"pointer", "pointer"},
    {"pointing_hand", "pointer"},
    {"left_ptr_watch", "app-starting"}, {"progress", "app-starting"}, {"half-busy", "app-starting"},
    {"question_arrow", "help"}, {"help", "help"}, {"left_ptr_help", "help"}, {"whats_this", "help"},
});

}  // namespace

std::optional<std::string_view> cursor_type_from_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const NamedType& entry : kCursorNames)
    if (entry.name == name) return entry.type;
  return std::nullopt;
}

}  // namespace pointrel
