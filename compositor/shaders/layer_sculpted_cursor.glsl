#version 450
// The sculpted cursor branch of the layer pixel shader (mode 15): the cursor rendered per pixel as
// a small lit 3-D object floating above the canvas, by sphere tracing signed distance functions,
// with a soft shadow cast onto the canvas plane. Style 0 extrudes the sprite's own outline from
// its distance field (texSdf) and colours it from the sprite (texImg); styles 1 to 10 are the
// modelled themes (theme x 2 + 1 "arrow", + 2 "pointer"): 0 studio-ink, 1 prism-glow (an opaque
// core under a dispersive glass body that refracts the canvas snapshot in texDof), 2 pop-coral,
// 3 pixel-candy (voxels), 4 star-sprout.
//
// This text is appended to layer_ps (after its main) when the programs are built; layer_ps
// declares sculpted_cursor_layer() and calls it for mode 15. It reads the Layer block and the
// samplers of layer_ps and the vertex outputs px and canvas, declared again below only when the
// file is validated on its own.
//
// Layer fields: dst_prev clip rectangle; fx.xyz camera angles, fx.w pitch of the cursor;
// src.xy pixel offset, src.z focal length, src.w pixels per model unit; mb.xy half size of the
// picture area on the canvas plane, mb.zw camera offsets; src_prev.xyz cursor origin (pixels,
// z above the canvas), src_prev.w spin; color.xy footprint corner, radius_px footprint aspect,
// color.z depth scale, color.w opacity; trail_a.x style, .y slab thickness, .z box top.
// Cursor frame: x right, y down, z toward the viewer, footprint in z = 0, longer side 1.

#ifndef LAYER_SCULPTED_CURSOR
#include "layer_block.inc"
layout(binding = 2) uniform sampler2D texImg;
layout(binding = 4) uniform sampler2D texSdf;
layout(binding = 5) uniform sampler2D texDof;
layout(location = 1) in vec2 px;
layout(location = 2) in vec2 canvas;
#endif

float sc_sat(float x) { return clamp(x, 0.0, 1.0); }
float sc_smooth(float e0, float e1, float x) {
  float t = sc_sat((x - e0) / (e1 - e0));
  return t * t * (3.0 - 2.0 * t);
}

// Camera space (c0, c1, c2) to world: the same three plane rotations as the device model.
vec3 sc_rotate(vec3 c, vec3 ang) {
  float ca = cos(ang.x), sa = sin(ang.x), cb = cos(ang.y), sb = sin(ang.y);
  float cg = cos(ang.z), sg = sin(ang.z);
  float c0 = c.x * ca + c.y * sa;
  float c1 = -c.x * sa + c.y * ca;
  float c1b = c1 * cb + c.z * sb;
  float c2 = -c1 * sb + c.z * cb;
  return vec3(c2 * cg + c0 * sg, c0 * cg - c2 * sg, c1b);
}
// Its inverse (the rotations undone in reverse order).
vec3 sc_unrotate(vec3 w, vec3 ang) {
  float ca = cos(ang.x), sa = sin(ang.x), cb = cos(ang.y), sb = sin(ang.y);
  float cg = cos(ang.z), sg = sin(ang.z);
  float c2 = w.x * cg - w.y * sg;
  float c0 = w.x * sg + w.y * cg;
  float c1b = w.z;
  float c1 = c1b * cb - c2 * sb;
  float cz = c1b * sb + c2 * cb;
  return vec3(c0 * ca - c1 * sa, c0 * sa + c1 * ca, cz);
}

// ---- Scene description (set once per pixel) --------------------------------------------------

int sc_style;      // 0 sprite slab, 1..10 themes
int sc_theme;      // 0..4
int sc_shape;      // 0 arrow, 1 pointer
vec2 sc_lo;        // footprint corner
vec2 sc_size;      // footprint size
float sc_T;        // slab thickness: base plane z = -T
float sc_depth;    // depth scale of the modelled themes
float sc_spin, sc_pitch;

// Into the cursor frame (world offsets already divided by the pixels per unit): spin, then pitch.
vec3 sc_pose(vec3 v) {
  float cs = cos(sc_spin), ss = sin(sc_spin), cp = cos(sc_pitch), sp = sin(sc_pitch);
  vec2 xy = vec2(v.x * cs + v.y * ss, -v.x * ss + v.y * cs);
  return vec3(xy.x, xy.y * cp + v.z * sp, -xy.y * sp + v.z * cp);
}
vec3 sc_unpose(vec3 v) {
  float cs = cos(sc_spin), ss = sin(sc_spin), cp = cos(sc_pitch), sp = sin(sc_pitch);
  float y = v.y * cp - v.z * sp;
  float z = v.y * sp + v.z * cp;
  return vec3(v.x * cs - y * ss, v.x * ss + y * cs, z);
}

// ---- 2-D outlines (model units of the modelled themes, y up) ---------------------------------

const vec2 SC_ARROW[7] = vec2[7](vec2(0.0, -0.06), vec2(0.0, -0.7712), vec2(0.165, -0.6325),
                                 vec2(0.313, -0.9318), vec2(0.4234, -0.8557), vec2(0.2672, -0.5686),
                                 vec2(0.456, -0.5393));
const vec2 SC_PALM[4] = vec2[4](vec2(-0.06, -0.42), vec2(0.42, -0.42), vec2(0.46, -0.98), vec2(-0.02, -0.98));
// Finger and thumb capsules: start xy, end zw; radii below.
const vec4 SC_FINGERS[5] = vec4[5](vec4(0.0, -0.1, 0.0, -0.5), vec4(0.16, -0.4, 0.2, -0.55),
                                   vec4(0.29, -0.43, 0.32, -0.58), vec4(0.41, -0.47, 0.42, -0.6),
                                   vec4(-0.06, -0.62, -0.24, -0.5));
const float SC_FINGER_R[5] = float[5](0.075, 0.07, 0.065, 0.055, 0.065);
// Voxel rows of the pixel theme (bit c = column c), 16 per shape; x origins 0 and -0.3125.
const int SC_VOXELS[32] = int[32](0, 1, 1, 3, 7, 15, 31, 63, 127, 15, 27, 57, 48, 112, 32, 0,
                                  0, 48, 48, 48, 48, 176, 2032, 4083, 8191, 8188, 4088, 4080, 4080,
                                  4064, 4064, 4064);

float sc_segment(vec2 p, vec2 a, vec2 b) {
  vec2 ab = b - a;
  float h = sc_sat(dot(p - a, ab) / max(dot(ab, ab), 1e-12));
  return length(p - a - ab * h);
}

float sc_arrow(vec2 p) {
  float d = 1e9;
  bool inside = false;
  for (int i = 0, j = 6; i < 7; j = i, ++i) {
    vec2 a = SC_ARROW[i], b = SC_ARROW[j];
    d = min(d, sc_segment(p, a, b));
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside ? -d : d;
}

float sc_smin(float a, float b, float k) {
  float h = max(k - abs(a - b), 0.0) / k;
  return min(a, b) - h * h * k * 0.25;
}

float sc_hand(vec2 p) {
  float d = 1e9;
  bool inside = false;
  for (int i = 0, j = 3; i < 4; j = i, ++i) {
    vec2 a = SC_PALM[i], b = SC_PALM[j];
    d = min(d, sc_segment(p, a, b));
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  d = (inside ? -d : d) - 0.05;
  for (int i = 0; i < 5; ++i) {
    d = sc_smin(d, sc_segment(p, SC_FINGERS[i].xy, SC_FINGERS[i].zw) - SC_FINGER_R[i], 0.03);
  }
  return d;
}

float sc_outline(vec2 m) { return sc_shape == 0 ? sc_arrow(m) : sc_hand(m); }

// A 2-D distance extruded between z0 and z1 with edges rounded by r.
float sc_extrude(float d2, float z, float z0, float z1, float r) {
  vec2 w = vec2(d2 + r, abs(z - 0.5 * (z0 + z1)) - (0.5 * (z1 - z0) - r));
  return min(max(w.x, w.y), 0.0) + length(max(w, 0.0)) - r;
}

float sc_uneven_capsule(vec2 p, vec2 a, vec2 b, float r1, float r2) {
  vec2 ba = b - a;
  float l = length(ba);
  vec2 q = p - a;
  vec2 u = ba / l;
  q = vec2(dot(q, vec2(u.y, -u.x)), dot(q, u));
  q.x = abs(q.x);
  float c = (r1 - r2) / l, s = sqrt(max(1.0 - c * c, 0.0));
  float k = dot(q, vec2(-c, s));
  if (k < 0.0) return length(q) - r1;
  if (k > c * l) return length(q - vec2(0.0, l)) - r2;
  return dot(q, vec2(s, c)) - r1;
}

float sc_star(vec2 q) {
  const vec2 k1 = vec2(0.809017, -0.587785), k2 = vec2(-0.809017, -0.587785);
  q.x = abs(q.x);
  q -= 2.0 * max(dot(k1, q), 0.0) * k1;
  q -= 2.0 * max(dot(k2, q), 0.0) * k2;
  q.x = abs(q.x);
  q.y -= 0.82;
  vec2 e = 0.55 * vec2(0.587785, 0.809017) - vec2(0.0, 1.0);
  float l = clamp(dot(q, e) / dot(e, e), 0.0, 0.82);
  return length(q - l * e) * sign(q.y * e.x - q.x * e.y) - 0.18;
}

// Body, rim and cushion of an outline: (distance, part).
vec2 sc_layered(vec3 m, float d1, float d2, float h, float zt, float c, bool flat_top, float bump) {
  float slab = sc_extrude(d1 + h, m.z, 0.05, zt, 0.012);
  float rim = length(vec2(d2 + 0.5 * h, m.z - zt)) - 0.5 * h;
  vec2 r = vec2(min(slab, rim), 5.0);
  float sigma = flat_top ? 0.0 : sc_sat(-d2 / 0.045);
  float H = c + 0.022 * sigma * (2.0 - sigma) + bump;
  float cushion = 0.8 * sc_extrude(d2, m.z, zt - H, zt + H, 0.75 * c);
  return cushion < r.x ? vec2(cushion, 1.0) : r;
}

vec2 sc_min2(vec2 a, vec2 b) { return b.x < a.x ? b : a; }

// The sculpted model at a cursor-frame point: (distance, part).
vec2 sc_map(vec3 p, sampler2D sdf) {
  if (sc_style <= 0) {
    vec2 q = clamp(p.xy, sc_lo, sc_lo + sc_size);
    float s = textureLod(sdf, (q - sc_lo) / sc_size, 0.0).r;
    vec2 o = p.xy - q;
    float s2 = dot(o, o) > 0.0 ? sqrt(dot(o, o) + max(s, 0.0) * max(s, 0.0)) : s;
    vec2 w = vec2(s2 + 0.045, abs(p.z + 0.5 * sc_T) - (0.5 * sc_T - 0.045));
    return vec2(length(max(w, 0.0)) + min(max(w.x, w.y), 0.0) - 0.045, 0.0);
  }
  if (sc_theme == 1) {
    // Prism: an opaque core below the footprint plane and a glass body above it, both from the
    // outline scaled into the footprint.
    vec2 m = vec2(p.x / 0.85, -p.y / 0.85);
    float d = sc_outline(m) * 0.85;
    float core = sc_extrude(d, p.z, -sc_T, 0.0, 0.012883);
    float glass = sc_extrude(d + 0.01, p.z, 0.0, trail_a.z * 0.9, 0.03);
    return glass < core ? vec2(glass, 9.0) : vec2(core, 8.0);
  }
  float z0 = sc_shape == 0 ? 0.2 : 0.185;
  vec3 m = vec3(p.x / 0.85, -p.y / 0.85, p.z / (0.85 * max(sc_depth, 0.001)) + z0);
  float back = 0.85 * min(sc_depth, 1.0);
  float zt = sc_shape == 0 ? 0.17 : 0.185;
  if (sc_theme == 3) {
    // Voxels of 1/16 unit; a column left of the grid (negative) or right of it is empty.
    float x0 = sc_shape == 0 ? 0.0 : -0.3125;
    int width = sc_shape == 0 ? 11 : 16;
    vec2 lo = vec2(x0, -1.0), hi = vec2(x0 + float(width) / 16.0, 0.0);
    vec3 bc = vec3(0.5 * (lo + hi), 0.12), bh = vec3(0.5 * (hi - lo), 0.07);
    vec3 qb = abs(m - bc) - bh;
    float d = max(length(max(qb, 0.0)) + min(max(qb.x, max(qb.y, qb.z)), 0.0), 0.0625);
    int c0 = int(floor(16.0 * (m.x - x0)));
    int r0 = int(floor(-16.0 * m.y));
    for (int dr = -1; dr <= 1; ++dr) {
      for (int dc = -1; dc <= 1; ++dc) {
        int c = c0 + dc, r = r0 + dr;
        if (c < 0 || c >= width || r < 0 || r > 15) continue;
        if (((SC_VOXELS[sc_shape * 16 + r] >> c) & 1) == 0) continue;
        vec3 centre = vec3(x0 + (float(c) + 0.5) / 16.0, -(float(r) + 0.5) / 16.0, 0.12);
        vec3 q = abs(m - centre) - vec3(0.02525, 0.02525, 0.064);
        d = min(d, length(max(q, 0.0)) + min(max(q.x, max(q.y, q.z)), 0.0) - 0.006);
      }
    }
    return vec2(d * back, 6.0);
  }
  float d = sc_outline(m.xy);
  bool ink_arrow = sc_theme == 0 && sc_shape == 0;
  if (ink_arrow) d += 0.015;
  float h = sc_shape == 0 ? (ink_arrow ? 0.045 : 0.06) : 0.056;
  vec2 r;
  if (sc_theme == 2) {
    r = vec2(sc_extrude(d + h, m.z, 0.05, 0.15, 0.006), 5.0);
    r = sc_min2(r, vec2(sc_extrude(d, m.z, 0.15, 0.17, 0.004), 1.0));
    vec4 s1 = sc_shape == 0 ? vec4(-0.1179, -0.1374, -0.062, 0.0931) : vec4(0.216, -0.1695, 0.0433, 0.101);
    vec4 s2 = sc_shape == 0 ? vec4(-0.1347, -0.2493, -0.1133, 0.0437) : vec4(0.3054, -0.2339, 0.0895, 0.0687);
    float k1 = sc_uneven_capsule(m.xy, s1.xy, s1.xy + s1.zw, 0.028, sc_shape == 0 ? 0.045 : 0.042);
    float k2 = sc_uneven_capsule(m.xy, s2.xy, s2.xy + s2.zw, sc_shape == 0 ? 0.026 : 0.0275,
                                 sc_shape == 0 ? 0.042 : 0.041);
    r = sc_min2(r, vec2(sc_extrude(min(k1, k2), m.z, 0.05, 0.17, 0.006), 3.0));
  } else {
    vec2 bp = sc_shape == 0 ? vec2(0.15, -0.45) : vec2(0.19, -0.62);
    float br = sc_shape == 0 ? 0.09 : 0.0784;
    vec2 bd = m.xy - bp;
    float bump = (sc_shape == 0 ? 0.022 : 0.03) * pow(max(1.0 - dot(bd, bd) / br, 0.0), 2.0);
    r = sc_layered(m, d, d, h, zt, sc_shape == 0 ? 0.03 : 0.028, ink_arrow, bump);
    if (ink_arrow) {
      float band = max(abs(d - 0.015 + 0.0075) - 0.0105, abs(m.z - zt) - 0.016) - 0.012;
      r = sc_min2(r, vec2(band, 2.0));
    }
    if (sc_theme == 4) {
      vec2 centre = sc_shape == 0 ? vec2(0.6118, -0.8079) : vec2(0.15, -0.885);
      float scale = sc_shape == 0 ? 0.1678 : 0.128;
      float a = sc_shape == 0 ? radians(14.0) : 0.0;
      vec2 q = m.xy - centre;
      q = vec2(q.x * cos(a) + q.y * sin(a), -q.x * sin(a) + q.y * cos(a)) / scale;
      float ds = sc_star(q) * scale;
      float top = sc_shape == 0 ? 0.23 : 0.285;
      vec2 star = vec2(min(sc_extrude(ds + 0.019, m.z, 0.05, top, 0.012),
                           length(vec2(ds + 0.019, m.z - top)) - 0.019), 5.0);
      float sigma = sc_sat(-ds / 0.045);
      float H = 0.022 + 0.018 * pow(max(1.0 - dot(q, q), 0.0), 2.0) + 0.022 * sigma * (2.0 - sigma);
      star = sc_min2(star, vec2(0.8 * sc_extrude(ds, m.z, top - H, top + H, 0.0165), 3.0));
      r = sc_min2(r, star);
    }
  }
  return vec2(r.x * back, r.y);
}

vec3 sc_normal(vec3 p, sampler2D sdf) {
  const float e = 0.0011546;
  vec3 k1 = vec3(1.0, -1.0, -1.0), k2 = vec3(-1.0, -1.0, 1.0), k3 = vec3(-1.0, 1.0, -1.0), k4 = vec3(1.0);
  vec3 n = k1 * sc_map(p + k1 * e, sdf).x + k2 * sc_map(p + k2 * e, sdf).x +
           k3 * sc_map(p + k3 * e, sdf).x + k4 * sc_map(p + k4 * e, sdf).x;
  float l = length(n);
  return l > 0.0 ? n / l : vec3(0.0, 0.0, 1.0);
}

// Entry and exit distances of a ray through a box (far < near: missed).
vec2 sc_box(vec3 o, vec3 d, vec3 lo, vec3 hi) {
  vec3 inv = vec3(abs(d.x) < 1e-6 ? 1e6 : 1.0 / d.x, abs(d.y) < 1e-6 ? 1e6 : 1.0 / d.y,
                  abs(d.z) < 1e-6 ? 1e6 : 1.0 / d.z);
  vec3 a = (lo - o) * inv, b = (hi - o) * inv;
  vec3 mn = min(a, b), mx = max(a, b);
  return vec2(max(max(mn.x, mn.y), mn.z), min(min(mx.x, mx.y), mx.z));
}

// Soft shadow towards a light: 1 lit, 0 shadowed.
float sc_shadow(vec3 o, vec3 l, vec3 lo, vec3 hi, sampler2D sdf) {
  vec2 span = sc_box(o, l, lo, hi);
  if (span.y < max(span.x, 0.0)) return 1.0;
  float t = max(span.x, 0.004), res = 1.0;
  for (int i = 0; i < 32; ++i) {
    float d = sc_map(o + l * t, sdf).x;
    res = min(res, 6.0 * d / t);
    t += clamp(d, 0.01, 0.2);
    if (res < 0.002 || t > span.y) break;
  }
  return sc_smooth(0.0, 1.0, sc_sat(res));
}

// Albedo (linear), roughness, specular strength, wrap and reflectivity of a part.
void sc_material(float part, vec3 p, vec3 n, sampler2D img, sampler2D sdf, out vec3 albedo,
                 out vec4 grsw) {
  grsw = vec4(0.7, 0.15, 0.05, 0.08);
  albedo = vec3(0.07, 0.15, 0.33);
  if (sc_style <= 0) {
    vec2 uv = (clamp(p.xy, sc_lo, sc_lo + sc_size) - sc_lo) / sc_size;
    vec2 texel = 1.0 / vec2(textureSize(sdf, 0));
    float s = textureLod(sdf, uv, 0.0).r;
    vec2 g = vec2(textureLod(sdf, uv + vec2(texel.x, 0.0), 0.0).r - textureLod(sdf, uv - vec2(texel.x, 0.0), 0.0).r,
                  textureLod(sdf, uv + vec2(0.0, texel.y), 0.0).r - textureLod(sdf, uv - vec2(0.0, texel.y), 0.0).r);
    vec2 dir = length(g) > 0.0 ? normalize(g) : vec2(0.0);
    vec2 inward = dir * (1.5 / vec2(textureSize(img, 0)) + max(s, 0.0) / sc_size);
    albedo = pow(textureLod(img, uv - inward, 0.0).rgb, vec3(2.2));
    grsw = vec4(0.45, 0.35, 0.2, 0.3);
  } else if (sc_theme == 0) {
    if (part < 2.5) { albedo = vec3(0.95, 0.92, 0.85); grsw = vec4(0.3, 0.6, 0.35, 0.25); }
    else { albedo = vec3(0.1, 0.1, 0.11); grsw = vec4(0.55, 0.05, 0.0, 0.1); }
  } else if (sc_theme == 1) {
    albedo = vec3(0.02, 0.05, 0.33);
    grsw = vec4(0.35, 0.5, 0.05, 0.3);
  } else if (sc_theme == 2) {
    bool coral = sc_shape == 0 ? part < 1.5 : (part > 2.5 && part < 3.5);
    if (coral) { albedo = vec3(1.0, 0.4, 0.3); grsw = vec4(0.85, 0.08, 0.15, 0.03); }
    else if (part < 3.5) { albedo = vec3(1.0, 0.8, 0.1); grsw = vec4(0.85, 0.08, 0.15, 0.03); }
    else { albedo = vec3(0.09, 0.13, 0.45); grsw = vec4(0.9, 0.05, 0.05, 0.02); }
  } else if (sc_theme == 3) {
    // Outline cells (a voxel with an empty neighbour) dark, the others pink.
    float x0 = sc_shape == 0 ? 0.0 : -0.3125;
    int width = sc_shape == 0 ? 11 : 16;
    vec3 m = vec3(p.x / 0.85, -p.y / 0.85, 0.0) - 0.01 * vec3(n.x, -n.y, 0.0);
    int c = clamp(int(floor(16.0 * (m.x - x0))), 0, 31), r = clamp(int(floor(-16.0 * m.y)), 0, 15);
    bool edge = false;
    for (int k = 0; k < 4; ++k) {
      int cc = c + (k == 0 ? 1 : (k == 1 ? -1 : 0)), rr = r + (k == 2 ? 1 : (k == 3 ? -1 : 0));
      bool set = cc >= 0 && cc < width && rr >= 0 && rr <= 15 && ((SC_VOXELS[sc_shape * 16 + rr] >> cc) & 1) != 0;
      if (!set) edge = true;
    }
    albedo = edge ? vec3(0.29, 0.12, 0.36) : vec3(1.0, 0.435, 0.66);
    grsw = vec4(0.65, 0.1, 0.12, 0.04);
  } else {
    if (part < 1.5) {
      albedo = sc_shape == 0 ? vec3(0.68, 0.93, 0.8) : vec3(0.97, 0.95, 0.9);
      grsw = sc_shape == 0 ? vec4(0.25, 0.7, 0.3, 0.3) : vec4(0.3, 0.6, 0.35, 0.25);
    } else if (part < 3.5) {
      albedo = vec3(1.0, 0.75, 0.25);
      grsw = vec4(0.25, 0.7, 0.3, 0.3);
    }
  }
  albedo = pow(albedo, vec3(2.2));
}

// Khronos PBR Neutral tone mapping, then the display gamma.
vec3 sc_display(vec3 c) {
  float x = min(c.r, min(c.g, c.b));
  float offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
  c -= offset;
  float peak = max(c.r, max(c.g, c.b));
  if (peak > 0.76) {
    float d = 1.0 - 0.76;
    float np = 1.0 - d * d / (peak + d - 0.76);
    c *= np / peak;
    float g = 1.0 - 1.0 / (0.15 * (peak - np) + 1.0);
    c = mix(c, vec3(np), g);
  }
  return pow(max(c, 0.0), vec3(1.0 / 2.2));
}

vec3 sc_env(vec3 R, vec3 L1, vec3 L2, float g) {
  return 0.288 + sc_smooth(0.0, 1.0, sc_sat(2.0 * (R.z + 0.15))) * vec3(0.0674292743, 0.0966665149, 0.169821262) +
         (1.0 - 0.6 * g) * (vec3(5.0, 4.67592812, 4.16201115) * sc_smooth(0.9 - 0.3 * g, 0.97, dot(R, L1)) +
                            vec3(1.11902988, 1.26897621, 1.6) * sc_smooth(0.93 - 0.3 * g, 0.98, dot(R, L2)));
}

// The picture on the canvas plane seen through the glass along a refracted ray leaving the body's
// base at `b` (cursor frame) in direction `d`: one channel of the canvas snapshot, grey outside.
float sc_under(vec3 b, vec3 d, int channel, vec3 cam_o, vec3 ang, float f, float k, sampler2D under) {
  vec3 wb = sc_unpose(b) * k + src_prev.xyz;
  vec3 wd = sc_unpose(d);
  if (wd.z > -0.0001) return 0.064;
  vec3 g = wb + wd * (-wb.z / wd.z);
  vec3 c = sc_unrotate(g - cam_o, ang);
  if (c.y > -0.001) return 0.064;
  vec2 q = vec2(c.z, c.x) * (-f / c.y);
  vec2 at = dst.xy + (q - src.xy) / max(quad_px, vec2(1.0)) * dst.zw;
  if (at.x < 0.0 || at.x > 1.0 || at.y < 0.0 || at.y > 1.0) return 0.064;
  return pow(textureLod(under, at, 0.0)[channel], 2.2);
}

vec4 sculpted_cursor_layer_with(vec2 px, vec2 canvas, sampler2D img, sampler2D sdf, sampler2D under) {
  if (canvas.x < dst_prev.x || canvas.y < dst_prev.y || canvas.x > dst_prev.x + dst_prev.z ||
      canvas.y > dst_prev.y + dst_prev.w) {
    return vec4(0.0);
  }
  sc_style = int(trail_a.x + 0.5);
  sc_theme = sc_style > 0 ? (sc_style - 1) / 2 : 0;
  sc_shape = sc_style > 0 ? (sc_style - 1) % 2 : 0;
  sc_lo = color.xy;
  float A = max(radius_px, 1e-6);
  sc_size = vec2(min(A, 1.0), min(1.0 / A, 1.0));
  sc_depth = color.z;
  sc_T = color.z * trail_a.y;
  sc_spin = src_prev.w;
  sc_pitch = fx.w;
  float f = src.z;
  float k = max(src.w, 1e-6);
  vec3 ang = fx.xyz;

  vec3 qv = vec3(px.y + src.y, -f, px.x + src.x);
  float len = length(qv);
  vec3 cam_o = sc_rotate(vec3(-mb.w, f, -mb.z), ang);
  vec3 wd = normalize(sc_rotate(qv / len, ang));
  vec3 o = sc_pose((cam_o - src_prev.xyz) / k);
  vec3 d = normalize(sc_pose(wd));
  vec3 L1 = normalize(sc_pose(sc_rotate(vec3(-0.5792, 0.699, -0.4194), ang)));
  vec3 L2 = normalize(sc_pose(sc_rotate(vec3(0.2519, 0.6046, 0.7557), ang)));
  vec3 P = vec3(sc_lo + 0.5 * sc_size, 0.0) + 1.9 * L1;
  float top = trail_a.z;
  vec3 lo = vec3(sc_lo - 0.02, -sc_T - 0.02), hi = vec3(sc_lo + sc_size + 0.02, top + 0.02);
  vec3 slo = lo - 0.43, shi = hi + 0.43;

  // The canvas plane (world z = 0) under the cursor, with its coverage of the picture area.
  float cG = 0.0;
  vec3 G = vec3(0.0);
  if (wd.z < -0.0001) {
    vec3 wg = cam_o + wd * (-cam_o.z / wd.z);
    cG = sc_sat(min(mb.x - abs(wg.x), mb.y - abs(wg.y)) + 0.5);
    G = sc_pose((wg - src_prev.xyz) / k);
  }

  float cover = 0.0;
  vec3 rgb = vec3(0.0);
  vec2 span = sc_box(o, d, lo, hi);
  if (span.y >= max(span.x, 0.0)) {
    float t = max(span.x, 0.0), best = 1e9, best_t = t;
    bool hit = false;
    vec2 h = vec2(1e9, 0.0);
    for (int i = 0; i < 96; ++i) {
      h = sc_map(o + d * t, sdf);
      float fp = t / len;
      float ratio = h.x / max(fp, 1e-7);
      if (ratio < best) { best = ratio; best_t = t; }
      if (h.x < 0.1 * fp) { hit = true; break; }
      t += (sc_style <= 0 ? 1.0 : 0.85) * h.x;
      if (t > span.y) break;
    }
    cover = hit ? 1.0 : sc_sat(1.0 - best);
    if (cover > 0.0) {
      vec3 p = o + d * best_t;
      float part = sc_map(p, sdf).y;
      vec3 n = sc_normal(p, sdf);
      if (part > 8.5) {
        // Glass: reflection plus the canvas refracted per channel (dispersion).
        float c0 = 1.0 - sc_sat(-dot(d, n));
        float F0 = 0.0546233915 + 0.945376635 * c0 * c0 * c0 * c0 * c0;
        vec3 through;
        for (int c = 0; c < 3; ++c) {
          float eta = 1.61 + 0.035 * float(c - 1);
          vec3 r = refract(d, n, 1.0 / eta);
          if (dot(r, r) == 0.0) r = reflect(d, n);
          float tb = r.z < -0.000001 ? (-sc_T - p.z) / r.z : 0.0;
          vec3 b = p + r * max(tb, 0.0);
          vec3 out_d = refract(r, vec3(0.0, 0.0, 1.0), eta);
          if (dot(out_d, out_d) == 0.0) out_d = reflect(r, vec3(0.0, 0.0, 1.0));
          through[c] = sc_under(b, out_d, c, cam_o, ang, f, k, under);
        }
        vec3 R = reflect(d, n);
        vec3 envg = 0.288 + sc_smooth(0.0, 1.0, sc_sat(2.0 * (R.z + 0.15))) * vec3(0.0674292743, 0.0966665149, 0.169821262) +
                    sc_smooth(0.0, 1.0, sc_sat((dot(R, L1) - 0.885) / 0.085)) * vec3(4.85, 4.53565025, 4.03715086) +
                    sc_smooth(0.0, 1.0, sc_sat((dot(R, L2) - 0.915) / 0.065)) * vec3(1.08545899, 1.23090696, 1.552);
        rgb = sc_display(F0 * envg + (1.0 - F0) * through * vec3(0.92, 0.95, 1.0));
      } else {
        vec3 albedo;
        vec4 m;
        sc_material(part, p, n, img, sdf, albedo, m);
        float occ = 0.0;
        for (int j = 0; j < 5; ++j) {
          float hj = 0.85 * (0.01 + 0.0175 * float(j));
          occ += (hj - sc_map(p + hj * n, sdf).x) * pow(0.85, float(j));
        }
        float AO = sc_sat(1.0 - occ * 3.5 / 0.85);
        vec3 toP = P - p;
        vec3 l = normalize(toP);
        float S = sc_shadow(p + 0.003 * n, l, slo, shi, sdf);
        float side = (sc_style <= 0 || sc_theme == 1) ? 1.0 - sc_smooth(0.97, 0.995, abs(n.z)) : 1.0;
        vec3 C = vec3(2.1, 1.96388984, 1.79011846) * (3.61 / max(dot(toP, toP), 1e-4));
        float w = m.z, g = m.x;
        float D = sc_sat((dot(n, l) + 0.5 * w) / (1.0 + 0.5 * w)) * (0.15 * w * (1.0 - S) + S);
        vec3 hv = normalize(l - d);
        float e = exp2(10.0 * (1.0 - g) + 1.0);
        float nh = sc_sat(dot(n, hv));
        float spec = (0.04 * (e + 8.0) * pow(nh, e) + 0.15 * pow(nh, 8.0)) * S * sc_sat(4.0 * dot(n, l));
        float fr = pow(1.0 - sc_sat(-dot(d, n)), 5.0);
        vec3 ambient = (0.0384 + (0.5 * n.z + 0.5) * vec3(0.127667457, 0.144728482, 0.1816) +
                        sc_sat(dot(n, L2)) * vec3(0.0839272365, 0.0951732174, 0.12)) * AO * (0.5 + 0.5 * albedo);
        vec3 col = albedo * (ambient + C * D) + C * spec * m.y * side;
        col += sc_env(reflect(d, n), L1, L2, g) * m.w * (0.04 + 0.96 * fr) * AO * side;
        col += vec3(0.0634488091, 0.0714631081, 0.08) * fr * AO * S;
        rgb = sc_display(col);
      }
    }
  }

  // The cast shadow on the canvas plane where the object does not fully cover the pixel.
  float sigma = 0.0;
  if (cG > 0.0 && cover < 1.0) {
    float contact = 1.0 - sc_smooth(0.0, 0.12, sc_map(G, sdf).x);
    vec2 s = sc_box(G, L1, slo, shi);
    float soft = 0.0;
    if (s.y >= max(s.x, 0.0)) {
      float t = max(s.x, 0.004), res = 1.0;
      for (int i = 0; i < 32; ++i) {
        float dd = sc_map(G + L1 * t, sdf).x;
        res = min(res, 6.0 * dd / t);
        t += clamp(dd, 0.01, 0.2);
        if (res < 0.002 || t > s.y) break;
      }
      soft = 1.0 - sc_smooth(0.0, 1.0, sc_sat(res));
    }
    sigma = max(0.5 * soft, 0.5 * contact) * cG;
  }
  float a = cover * color.w;
  return vec4(rgb * a, a + (1.0 - a) * sigma * color.w);
}

#ifdef LAYER_SCULPTED_CURSOR
vec4 sculpted_cursor_layer() { return sculpted_cursor_layer_with(px, canvas, texImg, texSdf, texDof); }
#endif
