// Text layout with Pango and rasterisation with Cairo over a fontconfig font map.

#include "platform/text/text.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace platform::text {

struct FontSet::State {
  PangoFontMap* map = nullptr;
  ~State() {
    if (map) g_object_unref(map);
  }
};

namespace {

struct CairoSurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct FontOptionsFree {
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
struct GObjectFree {
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct AttrListFree {
  void operator()(PangoAttrList* a) const { pango_attr_list_unref(a); }
};
struct FcConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

bool is_font_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot - 1 != 3) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == "ttf" || ext == "otf";
}

float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

void rounded_rectangle(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  if (r <= 0.0) {
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

std::vector<std::string> font_files_in(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return paths;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (is_font_name(name)) paths.push_back((std::filesystem::path(dir) / name).string());
  }
  std::sort(paths.begin(), paths.end());  // byte order
  return paths;
}

Result<FontSet> FontSet::create(const std::optional<std::string>& font_dir,
                                const std::function<void(const std::string&)>& warn) {
  if (!FcInit()) return fail("fontconfig ne démarre pas");
  FontSet set;
  set.state_ = std::make_shared<State>();

  std::unique_ptr<FcConfig, FcConfigFree> config;
  if (font_dir) {
    const auto files = font_files_in(*font_dir);
    if (!files.empty()) {
      config.reset(FcInitLoadConfigAndFonts());
      std::string problem;
      if (!config) problem = "configuration fontconfig impossible";
      for (const auto& path : files) {
        if (!problem.empty()) break;
        if (!FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(path.c_str()))) {
          problem = "fichier de police refusé: " + path;
        }
      }
      if (!problem.empty()) {
        if (warn) warn(problem);
        config.reset();
      }
    }
  }

  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!map) return fail("carte de polices Pango impossible");
  set.state_->map = map;
  if (config) {
    // The font map takes its own reference to the configuration.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config.get());
    set.private_fonts_ = true;
  }
  return set;
}

Result<BgraImage> rasterise(const FontSet& fonts, const TextRequest& request) {
  if (request.content.empty()) return fail("texte vide");
  if (request.content.size() > kMaxContentBytes) {
    return fail("texte trop long (" + std::to_string(request.content.size()) + " octets)");
  }
  const std::uint32_t w = std::max<std::uint32_t>(request.width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(request.height, 1);
  if (w > kMaxSide || h > kMaxSide) {
    return fail("zone de texte trop grande (" + std::to_string(w) + "x" + std::to_string(h) + ")");
  }
  if (!fonts.state_ || !fonts.state_->map) return fail("aucune police");
  const float size = std::isnan(request.size_px) ? 1.0f : std::clamp(request.size_px, 1.0f, kMaxFontSize);

  std::unique_ptr<cairo_surface_t, CairoSurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return fail(cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
  std::unique_ptr<PangoContext, GObjectFree> context(pango_font_map_create_context(fonts.state_->map));
  std::unique_ptr<cairo_font_options_t, FontOptionsFree> options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context.get(), options.get());
  pango_cairo_context_set_resolution(context.get(), 96.0);
  pango_cairo_update_context(cr.get(), context.get());

  std::unique_ptr<PangoLayout, GObjectFree> layout(pango_layout_new(context.get()));
  pango_layout_set_text(layout.get(), request.content.data(), int(request.content.size()));
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> desc(pango_font_description_new());
  pango_font_description_set_family(desc.get(), std::string(request.family).c_str());
  pango_font_description_set_weight(desc.get(), request.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc.get(), request.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(desc.get(), double(size) * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), desc.get());
  pango_layout_set_alignment(layout.get(), request.halign == HAlign::left    ? PANGO_ALIGN_LEFT
                                           : request.halign == HAlign::right ? PANGO_ALIGN_RIGHT
                                                                             : PANGO_ALIGN_CENTER);
  const bool boxed = request.background[3] > 0.0f;
  const double pad_x = 0.2 * size;
  const double pad_y = boxed ? 0.1 * size : 0.0;
  const double max_w = std::max(double(w) - 2 * pad_x, 1.0);
  const double max_h = std::max(double(h) - 2 * pad_y, 1.0);
  pango_layout_set_width(layout.get(), int(max_w * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  if (request.underline) {
    std::unique_ptr<PangoAttrList, AttrListFree> attrs(pango_attr_list_new());
    pango_attr_list_insert(attrs.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout.get(), attrs.get());
  }

  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const double left = double(logical.x) / PANGO_SCALE;
  const double text_h = double(logical.height) / PANGO_SCALE;
  const double text_w = double(logical.width) / PANGO_SCALE;
  double offset_y = 0.0;  // the vertical alignment inside the box's layout height
  if (request.valign == VAlign::bottom) offset_y = max_h - text_h;
  if (request.valign == VAlign::centre) offset_y = (max_h - text_h) / 2;
  const double top = offset_y + double(logical.y) / PANGO_SCALE;

  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  if (boxed) {
    const double x0 = std::max(left, 0.0), y0 = std::max(top, 0.0);
    const double x1 = std::min(left + text_w + 2 * pad_x, double(w));
    const double y1 = std::min(top + text_h + 2 * pad_y, double(h));
    if (x1 > x0 && y1 > y0) {
      const double r = std::max(0.0, std::min({double(size) / 12, (x1 - x0) / 2, (y1 - y0) / 2}));
      const auto& b = request.background;
      cairo_set_source_rgba(cr.get(), clamp01(b[0]), clamp01(b[1]), clamp01(b[2]), clamp01(b[3]));
      rounded_rectangle(cr.get(), x0, y0, x1, y1, r);
      cairo_fill(cr.get());
    }
  }
  const auto& c = request.color;
  cairo_set_source_rgba(cr.get(), clamp01(c[0]), clamp01(c[1]), clamp01(c[2]), clamp01(c[3]));
  cairo_move_to(cr.get(), pad_x, pad_y + offset_y);
  pango_cairo_show_layout(cr.get(), layout.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail(cairo_status_to_string(cairo_status(cr.get())));
  cairo_surface_flush(surface.get());

  BgraImage image;
  image.width = w;
  image.height = h;
  image.pixels.resize(std::size_t{w} * h * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // ARGB32 is a native-endian 32-bit word: B, G, R, A bytes on this little-endian platform.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(image.pixels.data() + std::size_t{y} * w * 4, data + std::size_t(stride) * y, std::size_t{w} * 4);
  }
  return image;
}

}  // namespace platform::text
