// The canonical text of a scene: one "path = value" line per field, in declared order.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "compositor/src/scene/scene.hpp"

namespace skylume {

namespace {

class Dumper {
public:
  std::string out;

  void line(const std::string& path, std::string_view value) {
    out += path;
    out += " = ";
    out += value;
    out += '\n';
  }

  template <typename F>
  void num(const std::string& path, F v) {
    line(path, fmt(v));
  }
  void str(const std::string& path, const std::string& v) { line(path, quote(v)); }
  void boolean(const std::string& path, bool v) { line(path, v ? "true" : "false"); }
  void u64(const std::string& path, std::uint64_t v) { line(path, std::to_string(v)); }

  template <typename T, typename F>
  void opt(const std::string& path, const std::optional<T>& v, F&& each) {
    if (!v) {
      line(path, "none");
      return;
    }
    each(path, *v);
  }

  template <typename T, typename F>
  void list(const std::string& path, const std::vector<T>& v, F&& each) {
    line(path + ".len", std::to_string(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) each(path + "[" + std::to_string(i) + "]", v[i]);
  }

  // Shortest text that reads back to the same value.
  template <typename F>
  static std::string fmt(F v) {
    if (std::isnan(v)) return "NaN";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }

  static std::string quote(std::string_view s) {
    std::string q = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        q += '\\';
        q += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        q += buf;
      } else {
        q += static_cast<char>(c);
      }
    }
    q += '"';
    return q;
  }
};

const char* motion_name(BackgroundMotion m) {
  switch (m) {
    case BackgroundMotion::Drift: return "drift";
    case BackgroundMotion::Aurora: return "aurora";
    case BackgroundMotion::Waves: return "waves";
    case BackgroundMotion::None: break;
  }
  return "none";
}

const char* frame_name(FrameStyle f) {
  switch (f) {
    case FrameStyle::Window: return "window";
    case FrameStyle::Laptop: return "laptop";
    case FrameStyle::Phone: return "phone";
    case FrameStyle::Monitor: return "monitor";
    case FrameStyle::WindowLight: return "window-light";
    case FrameStyle::WindowDark: return "window-dark";
    case FrameStyle::None: break;
  }
  return "none";
}

void dump_rect(Dumper& d, const std::string& p, float x, float y, float w, float h) {
  d.num(p + ".x", x);
  d.num(p + ".y", y);
  d.num(p + ".width", w);
  d.num(p + ".height", h);
}

void dump_opt_str(Dumper& d, const std::string& p, const std::optional<std::string>& v) {
  d.opt(p, v, [&](const std::string& q, const std::string& s) { d.str(q, s); });
}
void dump_opt_f32(Dumper& d, const std::string& p, const std::optional<float>& v) {
  d.opt(p, v, [&](const std::string& q, float f) { d.num(q, f); });
}
void dump_opt_f64(Dumper& d, const std::string& p, const std::optional<double>& v) {
  d.opt(p, v, [&](const std::string& q, double f) { d.num(q, f); });
}
void dump_opt_index(Dumper& d, const std::string& p, const std::optional<std::uint64_t>& v) {
  d.opt(p, v, [&](const std::string& q, std::uint64_t i) { d.u64(q, i); });
}
void dump_opt_rect(Dumper& d, const std::string& p, const std::optional<SceneRect>& v) {
  d.opt(p, v, [&](const std::string& q, const SceneRect& r) {
    dump_rect(d, q, r.x, r.y, r.width, r.height);
  });
}

void dump_resolved(Dumper& d, const std::string& p, const ResolvedClipLayout& l) {
  dump_rect(d, p + ".screenRect", l.screenRect.x, l.screenRect.y, l.screenRect.width,
            l.screenRect.height);
  dump_opt_rect(d, p + ".webcamRect", l.webcamRect);
  dump_opt_f32(d, p + ".screenRadiusFrac", l.screenRadiusFrac);
  dump_opt_f32(d, p + ".webcamRadiusFrac", l.webcamRadiusFrac);
  dump_opt_str(d, p + ".webcamShape", l.webcamShape);
  d.boolean(p + ".screenCover", l.screenCover);
}

void dump_background(Dumper& d, const std::string& p, const SceneBackground& b) {
  if (auto* c = b.color()) {
    d.line(p + ".kind", "color");
    d.str(p + ".color", c->color);
  } else if (auto* g = b.gradient()) {
    d.line(p + ".kind", "gradient");
    d.num(p + ".angleDeg", g->angleDeg);
    d.list(p + ".stops", g->stops, [&](const std::string& q, const std::string& s) { d.str(q, s); });
    d.list(p + ".offsets", g->offsets, [&](const std::string& q, float f) { d.num(q, f); });
    d.line(p + ".motion", motion_name(g->motion));
  } else if (auto* i = b.image()) {
    d.line(p + ".kind", "image");
    d.str(p + ".path", i->path);
    d.line(p + ".motion", motion_name(i->motion));
  }
}

}  // namespace

std::string dump_scene(const Scene& s) {
  Dumper d;
  d.list("clips", s.clips, [&](const std::string& p, const SceneClip& c) {
    d.str(p + ".screenPath", c.screenPath);
    d.str(p + ".webcamPath", c.webcamPath);
    d.num(p + ".sourceStartSec", c.sourceStartSec);
    d.num(p + ".sourceEndSec", c.sourceEndSec);
    d.num(p + ".webcamOffsetSec", c.webcamOffsetSec);
    d.boolean(p + ".hasAudio", c.hasAudio);
  });

  const SceneLayout& l = s.layout;
  d.str("layout.preset", l.preset);
  d.num("layout.webcamSize", l.webcamSize);
  d.str("layout.webcamShape", l.webcamShape);
  d.boolean("layout.webcamMirror", l.webcamMirror);
  d.opt("layout.webcamPosition", l.webcamPosition,
        [&](const std::string& p, const WebcamPosition& w) {
          d.num(p + ".cx", w.cx);
          d.num(p + ".cy", w.cy);
        });
  d.boolean("layout.webcamReactiveZoom", l.webcamReactiveZoom);
  dump_opt_str(d, "layout.webcamAnchor", l.webcamAnchor);
  d.opt("layout.webcamCrop", l.webcamCrop, [&](const std::string& p, const SceneCrop& c) {
    dump_rect(d, p, c.x, c.y, c.width, c.height);
  });
  dump_opt_rect(d, "layout.webcamRect", l.webcamRect);
  dump_opt_rect(d, "layout.screenRect", l.screenRect);
  dump_opt_f32(d, "layout.screenRadiusFrac", l.screenRadiusFrac);
  d.boolean("layout.screenCover", l.screenCover);
  d.boolean("layout.screenFollow", l.screenFollow);
  d.list("layout.layoutByClip", l.layoutByClip,
         [&](const std::string& p, const std::optional<ResolvedClipLayout>& e) {
           d.opt(p, e, [&](const std::string& q, const ResolvedClipLayout& r) {
             dump_resolved(d, q, r);
           });
         });
  dump_opt_f32(d, "layout.webcamRadiusFrac", l.webcamRadiusFrac);

  const SceneEffects& e = s.effects;
  d.num("effects.padding", e.padding);
  d.num("effects.blur", e.blur);
  d.num("effects.shadow", e.shadow);
  d.num("effects.roundnessFrac", e.roundnessFrac);
  d.num("effects.motionBlur", e.motionBlur);
  d.line("effects.frame", frame_name(e.frame));
  d.line("effects.frameTheme", e.frameTheme == FrameTheme::Light ? "light" : "dark");
  d.boolean("effects.depthOfField", e.depthOfField);

  dump_background(d, "background", s.background);

  d.list("zoomRegions", s.zoomRegions, [&](const std::string& p, const SceneZoomRegion& z) {
    d.str(p + ".id", z.id);
    dump_opt_index(d, p + ".clipIndex", z.clipIndex);
    d.num(p + ".startSec", z.startSec);
    d.num(p + ".endSec", z.endSec);
    d.num(p + ".scale", z.scale);
    d.num(p + ".focusX", z.focusX);
    d.num(p + ".focusY", z.focusY);
    dump_opt_str(d, p + ".focusMode", z.focusMode);
    dump_opt_str(d, p + ".rotation", z.rotation);
    d.boolean(p + ".underTrim", z.underTrim);
    d.boolean(p + ".hideCursor", z.hideCursor);
  });

  d.list("annotations", s.annotations, [&](const std::string& p, const SceneAnnotation& a) {
    d.str(p + ".id", a.id);
    dump_opt_index(d, p + ".clipIndex", a.clipIndex);
    d.num(p + ".startSec", a.startSec);
    d.num(p + ".endSec", a.endSec);
    d.str(p + ".kind", a.kind);
    dump_opt_str(d, p + ".space", a.space);
    d.num(p + ".x", a.x);
    d.num(p + ".y", a.y);
    d.num(p + ".w", a.w);
    d.num(p + ".h", a.h);
    d.line(p + ".zIndex", std::to_string(a.zIndex));
    d.opt(p + ".text", a.text, [&](const std::string& q, const SceneAnnotationText& t) {
      d.str(q + ".content", t.content);
      d.str(q + ".color", t.color);
      d.str(q + ".backgroundColor", t.backgroundColor);
      d.num(q + ".fontSizeRel", t.fontSizeRel);
      d.str(q + ".fontFamily", t.fontFamily);
      d.str(q + ".fontWeight", t.fontWeight);
      d.str(q + ".fontStyle", t.fontStyle);
      d.str(q + ".textDecoration", t.textDecoration);
      d.str(q + ".textAlign", t.textAlign);
      dump_opt_str(d, q + ".verticalAlign", t.verticalAlign);
      dump_opt_str(d, q + ".animation", t.animation);
    });
    dump_opt_str(d, p + ".imagePath", a.imagePath);
    d.opt(p + ".figure", a.figure, [&](const std::string& q, const SceneAnnotationFigure& f) {
      d.str(q + ".direction", f.direction);
      d.str(q + ".color", f.color);
      d.num(q + ".strokeWidth", f.strokeWidth);
    });
    d.opt(p + ".blur", a.blur, [&](const std::string& q, const SceneAnnotationBlur& b) {
      d.str(q + ".style", b.style);
      d.str(q + ".shape", b.shape);
      d.str(q + ".color", b.color);
      d.num(q + ".intensity", b.intensity);
      d.num(q + ".blockSize", b.blockSize);
      d.opt(q + ".freehandPoints", b.freehandPoints,
            [&](const std::string& r, const std::vector<SceneAnnotationPoint>& pts) {
              d.list(r, pts, [&](const std::string& u, const SceneAnnotationPoint& pt) {
                d.num(u + ".x", pt.x);
                d.num(u + ".y", pt.y);
              });
            });
    });
  });

  d.list("speedRegions", s.speedRegions, [&](const std::string& p, const SceneSpeedRegion& r) {
    dump_opt_index(d, p + ".clipIndex", r.clipIndex);
    d.num(p + ".startSec", r.startSec);
    d.num(p + ".endSec", r.endSec);
    d.num(p + ".speed", r.speed);
  });
  d.list("cameraFullscreenRegions", s.cameraFullscreenRegions,
         [&](const std::string& p, const SceneCameraFullscreenRegion& r) {
           dump_opt_index(d, p + ".clipIndex", r.clipIndex);
           d.num(p + ".startSec", r.startSec);
           d.num(p + ".endSec", r.endSec);
         });
  d.list("layoutRegions", s.layoutRegions, [&](const std::string& p, const SceneLayoutRegion& r) {
    dump_opt_index(d, p + ".clipIndex", r.clipIndex);
    d.num(p + ".startSec", r.startSec);
    d.num(p + ".endSec", r.endSec);
    dump_resolved(d, p + ".layout", r.layout);
  });

  const SceneCursor& c = s.cursor;
  d.boolean("cursor.show", c.show);
  d.boolean("cursor.autoHide", c.autoHide);
  d.num("cursor.size", c.size);
  d.num("cursor.smoothing", c.smoothing);
  d.num("cursor.motionBlur", c.motionBlur);
  d.num("cursor.clickBounce", c.clickBounce);
  d.boolean("cursor.model3d", c.model3d);
  d.boolean("cursor.clickImpact", c.clickImpact);
  d.boolean("cursor.clipToBounds", c.clipToBounds);
  d.str("cursor.theme", c.theme);
  d.line("cursor.cursorSprites.len", std::to_string(c.cursorSprites.size()));
  for (const auto& [name, sp] : c.cursorSprites) {
    const std::string p = "cursor.cursorSprites[" + Dumper::quote(name) + "]";
    d.str(p + ".path", sp.path);
    d.num(p + ".hotspotX", sp.hotspotX);
    d.num(p + ".hotspotY", sp.hotspotY);
    dump_opt_str(d, p + ".sculpt", sp.sculpt);
  }

  d.num("audio.gainDb", s.audio.gainDb);
  d.list("audioTracks", s.audioTracks, [&](const std::string& p, const SceneAudioTrack& t) {
    d.str(p + ".path", t.path);
    d.num(p + ".startSec", t.startSec);
    d.num(p + ".gainDb", t.gainDb);
    d.num(p + ".trimStartSec", t.trimStartSec);
    dump_opt_f64(d, p + ".trimEndSec", t.trimEndSec);
    d.num(p + ".fadeInSec", t.fadeInSec);
    d.num(p + ".fadeOutSec", t.fadeOutSec);
    d.line(p + ".kind", t.kind == AudioTrackKind::Music ? "music" : "voiceover");
  });
  d.list("cropByClip", s.cropByClip,
         [&](const std::string& p, const std::optional<SceneCrop>& cr) {
           d.opt(p, cr, [&](const std::string& q, const SceneCrop& v) {
             dump_rect(d, q, v.x, v.y, v.width, v.height);
           });
         });
  d.opt("webcamEffect", s.webcamEffect, [&](const std::string& p, const SceneWebcamEffect& w) {
    d.str(p + ".mode", w.mode);
    d.num(p + ".blurIntensity", w.blurIntensity);
    d.opt(p + ".background", w.background,
          [&](const std::string& q, const SceneBackground& b) { dump_background(d, q, b); });
    dump_opt_str(d, p + ".modelPath", w.modelPath);
  });
  d.line("output.width", std::to_string(s.output.width));
  d.line("output.height", std::to_string(s.output.height));
  dump_opt_f64(d, "output.fps", s.output.fps);
  d.u64("activeClipIndex", s.activeClipIndex);
  return std::move(d.out);
}

}  // namespace skylume
