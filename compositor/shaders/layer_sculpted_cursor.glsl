#version 450
// The sculpted cursor branch of the layer pixel shader (mode 15): the cursor rendered per pixel as
// a small lit 3-D object floating above the canvas, by sphere tracing signed distance functions,
// with a soft shadow cast onto the canvas plane. Style 0 extrudes the sprite's own outline from
// its distance field (texSdf) and colours it from the sprite (texImg); styles 1 to 10 are the
// modelled themes (theme x 2 + 1 "arrow", + 2 "pointer"): 0 studio-ink, 1 prism-glow (an opaque
// core under a dispersive glass body that refracts the canvas snapshot in texDof), 2 pop-coral,
// 3 pixel-candy (voxels), 4 star-sprout. The glass body is a triangle mesh from the model table
// (sculpt_model.inc, written by sculpt_model.py), met by ray through its boxes and shaded with a
// per-channel refraction path; every other shape is a distance function (sculpt_shapes.inc).
//
// Each pixel is traced once at its centre, and three more times when the first sample finds an
// edge (a silhouette, a change of part, an outline edge of the glass). All stages (march, normal,
// edge probes, occlusion, shadow, cast shadow) run in one bounded loop that evaluates the model
// once per turn, so the model's code is emitted once and the program stays small.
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
#include "sculpt_model.inc"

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
int sc_hand_v;     // hand variant of the "pointer" shape: 1 studio-ink, 0 star-sprout, 2 others
bool sc_proxy;     // cast-shadow rays of the voxel theme read its rectangle proxy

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

#include "sculpt_shapes.inc"

// Entry and exit distances of a ray through a box (far < near: missed).
vec2 sc_box(vec3 o, vec3 d, vec3 lo, vec3 hi) {
  vec3 inv = vec3(abs(d.x) < 1e-6 ? 1e6 : 1.0 / d.x, abs(d.y) < 1e-6 ? 1e6 : 1.0 / d.y,
                  abs(d.z) < 1e-6 ? 1e6 : 1.0 / d.z);
  vec3 a = (lo - o) * inv, b = (hi - o) * inv;
  vec3 mn = min(a, b), mx = max(a, b);
  return vec2(max(max(mn.x, mn.y), mn.z), min(min(mx.x, mx.y), mx.z));
}

// The nearest glass triangle along a ray, through the shape's boxes: (distance, triangle), the
// triangle -1 on a miss. From the camera, underside triangles met below z = 0 are no hit.
vec2 sc_mesh(vec3 o, vec3 d, bool camera) {
  float best = 1e9, tri = -1.0;
  int b0 = sc_shape == 0 ? 0 : 4, b1 = sc_shape == 0 ? 4 : 22;
  for (int b = b0; b < b1; ++b) {
    vec4 lo = SC_MODEL[2 * b], hi = SC_MODEL[2 * b + 1];
    vec2 span = sc_box(o, d, lo.xyz, hi.xyz);
    if (span.y < max(span.x, 0.00001) || span.x > best) continue;
    for (int t = int(lo.w); t < int(lo.w + hi.w); ++t) {
      vec4 a = SC_MODEL[44 + 4 * t], e1 = SC_MODEL[45 + 4 * t], e2 = SC_MODEL[46 + 4 * t];
      vec3 pv = cross(d, e2.xyz);
      float det = dot(e1.xyz, pv);
      if (abs(det) < 1e-10) continue;
      vec3 s = o - a.xyz;
      float u = dot(s, pv) / det;
      vec3 qv = cross(s, e1.xyz);
      float v = dot(d, qv) / det;
      if (u < -0.0002 || v < -0.0002 || u + v > 1.0004) continue;
      float dist = dot(e2.xyz, qv) / det;
      if (dist <= 0.00001 || dist >= best) continue;
      if (camera && mod(a.w, 2.0) > 0.5 && o.z + d.z * dist < 0.0) continue;
      best = dist;
      tri = float(t);
    }
  }
  return vec2(best, tri);
}

// Distance from p to the nearest outline edge of triangle t.
float sc_tri_edges(vec3 p, int t) {
  vec4 a = SC_MODEL[44 + 4 * t];
  vec3 b = a.xyz + SC_MODEL[45 + 4 * t].xyz, c = a.xyz + SC_MODEL[46 + 4 * t].xyz;
  int bits = int(floor(a.w * 0.5));
  float d = 1e9;
  vec3 ends[4] = vec3[4](b, c, a.xyz, b);
  for (int i = 0; i < 3; ++i) {
    if (((bits >> i) & 1) == 0) continue;
    vec3 e = ends[i + 1] - ends[i];
    float h = sc_sat(dot(p - ends[i], e) / max(dot(e, e), 1e-12));
    d = min(d, length(p - ends[i] - e * h));
  }
  return d;
}

// Albedo (linear) and (roughness, specular strength, wrap, reflectivity) of a part.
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
    albedo = textureLod(img, uv - inward, 0.0).rgb;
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
    // The colour rows at the cell just inside the surface.
    vec3 q = p - 0.01 * n;
    vec2 m = vec2(q.x / 0.85, -q.y / 0.85);
    int c = clamp(int(floor(16.0 * (m.x - SC_MODEL[688 + sc_shape].x))), 0, 31);
    int r = clamp(int(floor(-16.0 * m.y)), 0, 15);
    vec4 row = SC_MODEL[688 + sc_shape * 16 + r];
    if (((int(row.z) >> c) & 1) != 0) albedo = vec3(0.29, 0.12, 0.36);
    else if (((int(row.y) >> c) & 1) != 0) albedo = vec3(1.0, 0.78, 0.87);
    else if (((int(row.w) >> c) & 1) != 0) albedo = vec3(0.87, 0.27, 0.51);
    else albedo = vec3(1.0, 0.435, 0.66);
    grsw = vec4(0.65, 0.1, 0.12, 0.04);
  } else if (part < 1.5) {
    albedo = sc_shape == 0 ? vec3(0.68, 0.93, 0.8) : vec3(0.97, 0.95, 0.9);
    grsw = sc_shape == 0 ? vec4(0.25, 0.7, 0.3, 0.3) : vec4(0.3, 0.6, 0.35, 0.25);
  } else if (part < 2.5) {
    albedo = vec3(0.52, 0.87, 0.78);
    grsw = vec4(0.25, 0.7, 0.3, 0.3);
  } else if (part < 3.5) {
    albedo = vec3(1.0, 0.75, 0.25);
    grsw = vec4(0.25, 0.7, 0.3, 0.3);
  } else if (part < 4.5) {
    albedo = vec3(0.62, 0.92, 0.72);
    grsw = vec4(0.3, 0.6, 0.3, 0.35);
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

vec3 sc_sky(vec3 R) {
  return 0.288 + sc_smooth(0.0, 1.0, sc_sat(2.0 * (R.z + 0.15))) * vec3(0.0674292743, 0.0966665149, 0.169821262);
}

vec3 sc_env_glass(vec3 R, vec3 L1, vec3 L2) {
  return sc_sky(R) + sc_smooth(0.0, 1.0, sc_sat((dot(R, L1) - 0.885) / 0.085)) * vec3(4.85, 4.53565025, 4.03715086) +
         sc_smooth(0.0, 1.0, sc_sat((dot(R, L2) - 0.915) / 0.065)) * vec3(1.08545899, 1.23090696, 1.552);
}

// Lit colour of an opaque point (linear light).
vec3 sc_shade(float part, vec3 p, vec3 n, vec3 d, vec3 L1, vec3 L2, vec3 P, float AO, float S,
              sampler2D img, sampler2D sdf) {
  vec3 albedo;
  vec4 m;
  sc_material(part, p, n, img, sdf, albedo, m);
  vec3 toP = P - p;
  vec3 l = normalize(toP);
  float side = (sc_style <= 0 || sc_theme == 1) ? 1.0 - sc_smooth(0.97, 0.995, abs(n.z)) : 1.0;
  vec3 C = vec3(2.1, 1.96388984, 1.79011846) * (3.61 / max(dot(toP, toP), 1e-6));
  float w = m.z, g = m.x;
  float D = sc_sat((dot(n, l) + 0.5 * w) / (1.0 + 0.5 * w)) * (0.15 * w * (1.0 - S) + S);
  float e = exp2(10.0 * (1.0 - g) + 1.0);
  float nh = sc_sat(dot(n, normalize(l - d)));
  float spec = (0.04 * (e + 8.0) * pow(nh, e) + 0.15 * pow(nh, 8.0)) * S * sc_sat(4.0 * dot(n, l));
  float fr = pow(1.0 - sc_sat(-dot(d, n)), 5.0);
  vec3 ambient = (0.0384 + (0.5 * n.z + 0.5) * vec3(0.127667457, 0.144728482, 0.1816) +
                  sc_sat(dot(n, L2)) * vec3(0.0839272365, 0.0951732174, 0.12)) * AO * (0.5 + 0.5 * albedo);
  vec3 col = albedo * (ambient + C * D) + C * spec * m.y * side;
  vec3 R = reflect(d, n);
  vec3 env = sc_sky(R) + (1.0 - 0.6 * g) * (vec3(5.0, 4.67592812, 4.16201115) * sc_smooth(0.9 - 0.3 * g, 0.97, dot(R, L1)) +
                                            vec3(1.11902988, 1.26897621, 1.6) * sc_smooth(0.93 - 0.3 * g, 0.98, dot(R, L2)));
  col += env * m.w * (0.04 + 0.96 * fr) * AO * side;
  return col + vec3(0.0634488091, 0.0714631081, 0.08) * fr * AO * S;
}

// One channel of the picture on the canvas plane met by a ray leaving the glass at b (cursor
// frame) in direction d: texDof there (linear), or the grey 0.064 when the ray does not reach
// the canvas plane in front of the camera or lands outside the canvas.
float sc_under(vec3 b, vec3 d, int channel, vec3 ang, float f, float k, sampler2D under) {
  vec3 wb = sc_unpose(b) * k + src_prev.xyz;
  vec3 wd = sc_unpose(d);
  if (wd.z > -0.0001) return 0.064;
  vec3 u = sc_unrotate(wb + wd * (-wb.z / wd.z), ang);
  float div = 1.0 - u.y / f;
  if (div < 0.001) return 0.064;
  vec2 q = (vec2(u.z + mb.z, u.x + mb.w)) / div - src.xy;
  vec2 at = dst.xy + q / max(quad_px, vec2(1.0)) * dst.zw;
  if (at.x < 0.0 || at.x > 1.0 || at.y < 0.0 || at.y > 1.0) return 0.064;
  return pow(textureLod(under, at, 0.0)[channel], 2.2);
}

// Glass colour (linear) at a mesh hit: reflection, three dispersed refractions through the
// body, the facet's tint and the highlight along its outline edges.
vec3 sc_glass(vec3 p, vec3 d, int tri, float fp, vec3 L1, vec3 L2, vec3 ang, float f, float k,
              sampler2D under) {
  vec3 n = SC_MODEL[47 + 4 * tri].xyz;
  n = dot(n, d) > 0.0 ? -n : n;
  float F0 = 0.0546233915 + 0.945376635 * pow(1.0 - sc_sat(-dot(d, n)), 5.0);
  const vec3 absorb = vec3(0.000156219321, 0.000717795454, 0.0392746031);
  vec3 through = vec3(0.0);
  for (int c = 0; c < 3; ++c) {
    float eta = 1.61 + 0.035 * float(c - 1);
    float base = (eta - 1.0) * (eta - 1.0) / ((eta + 1.0) * (eta + 1.0));
    vec3 pos = p, r = refract(d, n, 1.0 / eta);
    float thr = 1.0;
    for (int s = 0; s < 6; ++s) {
      vec2 h = sc_mesh(pos, r, false);
      float tb = r.z < -0.000001 ? (-sc_T - pos.z) / r.z : 1e9;
      if (tb < h.x) {
        vec3 b = pos + r * tb;
        vec3 out_d = refract(r, vec3(0.0, 0.0, 1.0), eta);
        if (dot(out_d, out_d) == 0.0) {
          pos = b;
          r.z = -r.z;
          continue;
        }
        through[c] += thr * sc_under(b, out_d, c, ang, f, k, under);
        break;
      }
      if (h.y < 0.0) break;
      int t = int(h.y);
      vec3 hp = pos + r * h.x;
      if (mod(SC_MODEL[44 + 4 * t].w, 2.0) > 0.5 && hp.z < 0.0) {
        through[c] += thr * absorb[c];
        break;
      }
      vec3 fn = SC_MODEL[47 + 4 * t].xyz;
      fn = dot(fn, r) > 0.0 ? -fn : fn;  // facing the inner ray
      vec3 out_d = refract(r, fn, eta);
      pos = hp;
      if (dot(out_d, out_d) > 0.0) {
        float F = base + (1.0 - base) * pow(1.0 - sc_sat(dot(out_d, -fn)), 5.0);
        through[c] += thr * (1.0 - F) * sc_env_glass(out_d, L1, L2)[c];
        thr *= F;
      }
      r = reflect(r, fn);
    }
  }
  vec3 tint = vec3(SC_MODEL[45 + 4 * tri].w, SC_MODEL[46 + 4 * tri].w, SC_MODEL[47 + 4 * tri].w);
  vec3 col = F0 * sc_env_glass(reflect(d, n), L1, L2) + (1.0 - F0) * through + 0.45 * tint;
  float e = sc_tri_edges(p, tri) / max(fp, 1e-7);
  float kk = (1.0 - sc_smooth(0.0, 1.0, sc_sat((e - 0.2) * 1.25))) * 0.35 * (0.35 + 0.65 * sc_sat(dot(n, L1)));
  return mix(col, vec3(1.18833804, 1.27157152, 1.3), kk);
}

// Stages of the per-pixel state machine. Every turn of its loop evaluates the model once, at the
// point the current stage asks for, so the model's code is emitted once in the program.
const int SC_MARCH = 0, SC_CENTRE = 1, SC_NORMAL = 2, SC_PROBE = 3, SC_AO = 4, SC_SHADOW = 5,
          SC_CONTACT = 6, SC_CAST = 7, SC_SHADE = 8, SC_SAMPLE = 9, SC_PLANE = 10, SC_DONE = 11;

vec4 sculpted_cursor_layer_with(vec2 px, vec2 canvas, sampler2D img, sampler2D sdf, sampler2D under) {
  if (canvas.x < dst_prev.x || canvas.y < dst_prev.y || canvas.x > dst_prev.x + dst_prev.z ||
      canvas.y > dst_prev.y + dst_prev.w) {
    return vec4(0.0);
  }
  sc_style = int(trail_a.x + 0.5);
  sc_theme = sc_style > 0 ? (sc_style - 1) / 2 : 0;
  sc_shape = sc_style > 0 ? (sc_style - 1) % 2 : 0;
  sc_hand_v = sc_theme == 0 ? 1 : (sc_theme == 4 ? 0 : 2);
  sc_proxy = false;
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
  bool prism = sc_style > 0 && sc_theme == 1;

  vec3 cam_o = sc_rotate(vec3(-mb.w, f, -mb.z), ang);
  vec3 o = sc_pose((cam_o - src_prev.xyz) / k);
  vec3 L1 = normalize(sc_pose(sc_rotate(vec3(-0.5792, 0.699, -0.4194), ang)));
  vec3 L2 = normalize(sc_pose(sc_rotate(vec3(0.2519, 0.6046, 0.7557), ang)));
  vec3 P = vec3(sc_lo + 0.5 * sc_size, 0.0) + 1.9 * L1;
  vec3 lo = vec3(sc_lo - 0.02, -sc_T - 0.02), hi = vec3(sc_lo + sc_size + 0.02, trail_a.z + 0.02);
  vec3 slo = lo - 0.43, shi = hi + 0.43;

  // The canvas plane (world z = 0) met by the centre ray, with its coverage of the picture area.
  vec3 wd0 = sc_rotate(normalize(vec3(px.y + src.y, -f, px.x + src.x)), ang);
  float cG = 0.0;
  vec3 G = vec3(0.0);
  if (wd0.z < -0.0001) {
    vec3 wg = cam_o + wd0 * (-cam_o.z / wd0.z);
    cG = sc_sat(min(mb.x - abs(wg.x), mb.y - abs(wg.y)) + 0.5);
    G = sc_pose((wg - src_prev.xyz) / k);
  }

  // Per sample.
  vec3 d = vec3(0.0, 0.0, -1.0), p = vec3(0.0), n = vec3(0.0, 0.0, 1.0), q = vec3(0.0);
  float len = 1.0, t = 0.0, far = 0.0, best = 1e9, best_t = 0.0, cover = 0.0, part = 0.0, d0 = 0.0;
  vec2 mesh = vec2(1e9, -1.0);
  bool glass = false, hit = false;
  // Per pixel.
  int sample_i = 0, samples = 1, j = 0, stage = SC_SAMPLE;
  bool edge = false;
  float AO = 1.0, S = 1.0, res = 1.0, ts = 0.0, tfar = 0.0, contact = 0.0, soft = 0.0;
  vec3 so = vec3(0.0), sl = vec3(0.0);
  // What each sample met, shaded after the loop (the loop stays small: on a SIMD rasteriser its
  // whole body runs on every turn).
  vec3 rec_p[4], rec_n[4], rec_d[4];
  vec4 rec[4];  // coverage, part, footprint, glass triangle (-1 for an opaque point)
  // The camera rotation and the pose as one matrix, so that sample rays cost no trigonometry.
  mat3 turn = mat3(sc_pose(sc_rotate(vec3(1.0, 0.0, 0.0), ang)), sc_pose(sc_rotate(vec3(0.0, 1.0, 0.0), ang)),
                   sc_pose(sc_rotate(vec3(0.0, 0.0, 1.0), ang)));

  for (int step = 0; step < 500; ++step) {
    // Stages that need no model evaluation: record a sample, set up the next, start the cast
    // shadow.
    if (stage == SC_SHADE) {
      float fp = t / len;
      if (glass && sample_i == 0) {
        int tri = int(mesh.y);
        bool near_edge = sc_tri_edges(p, tri) < 0.75 * fp;
        float outline = sc_shape == 0 ? sc_polygon(p.xy, 787, 9, true) : sc_polygon(p.xy, 796, 34, true);
        if (near_edge || abs(outline) < 0.75 * fp) edge = true;
      }
      rec_p[sample_i] = p;
      rec_n[sample_i] = n;
      rec_d[sample_i] = d;
      rec[sample_i] = vec4(cover, glass ? 9.0 : part, fp, glass ? mesh.y : -1.0);
      if (sample_i == 0 && edge) samples = 4;
      ++sample_i;
      stage = sample_i < samples ? SC_SAMPLE : SC_PLANE;
    }
    for (int s = 0; s < 4 && stage == SC_SAMPLE; ++s) {
      vec2 at = px + (sample_i > 0 ? SC_MODEL[719 + sample_i].xy : vec2(0.0));
      vec3 qv = vec3(at.y + src.y, -f, at.x + src.x);
      len = length(qv);
      d = normalize(turn * (qv / len));
      vec2 span = sc_box(o, d, lo, hi);
      mesh = prism ? sc_mesh(o, d, true) : vec2(1e9, -1.0);
      glass = false;
      hit = false;
      cover = 0.0;
      best = 1e9;
      t = max(span.x, 0.0);
      best_t = t;
      far = span.y;
      j = 0;
      if (span.y >= max(span.x, 0.0)) {
        if (mesh.x <= t) {
          glass = true;
          t = mesh.x;
          p = o + d * t;
          cover = 1.0;
          stage = SC_SHADE;
        } else {
          stage = SC_MARCH;
          q = o + d * t;
        }
      } else {
        rec[sample_i] = vec4(0.0);
        if (++sample_i >= samples) stage = SC_PLANE;
      }
    }
    if (stage == SC_SHADE) continue;
    if (stage == SC_PLANE) {
      // The cast shadow on the canvas plane where the object does not fully cover the pixel.
      float cover_sum = 0.0;
      for (int i = 0; i < samples; ++i) cover_sum += rec[i].x;
      if (cG > 0.0 && cover_sum < float(samples)) {
        sc_proxy = sc_style > 0 && sc_theme == 3;
        stage = SC_CONTACT;
        q = G;
      } else {
        break;
      }
    }

    vec2 h = sc_map(q, sdf);

    if (stage == SC_MARCH) {
      float fp = t / len;
      float ratio = h.x / max(fp, 1e-7);
      if (ratio < best) { best = ratio; best_t = t; }
      hit = h.x < 0.1 * fp;
      if (!hit) t += (sc_style <= 0 ? 1.0 : 0.85) * h.x;
      ++j;
      if (!hit && t > mesh.x) {
        glass = true;
        t = mesh.x;
        p = o + d * t;
        cover = 1.0;
        stage = SC_SHADE;
      } else if (hit || t > far || j >= 96) {
        cover = hit ? 1.0 : sc_sat(1.0 - best);
        if (!hit) t = best_t;
        p = o + d * t;
        stage = cover > 0.0 ? SC_CENTRE : SC_SHADE;
        q = p;
      } else {
        q = o + d * t;
      }
    } else if (stage == SC_CENTRE) {
      part = h.y;
      d0 = h.x;
      n = vec3(0.0);
      j = 0;
      stage = SC_NORMAL;
      q = p + vec3(1.0, -1.0, -1.0) * 0.0011546;
    } else if (stage == SC_NORMAL) {
      const vec3 kt[4] = vec3[4](vec3(1.0, -1.0, -1.0), vec3(-1.0, -1.0, 1.0), vec3(-1.0, 1.0, -1.0), vec3(1.0));
      n += kt[j] * h.x;
      if (++j < 4) {
        q = p + kt[j] * 0.0011546;
      } else {
        n = length(n) > 0.0 ? normalize(n) : vec3(0.0, 0.0, 1.0);
        j = 0;
        stage = sample_i == 0 ? SC_PROBE : SC_SHADE;
        q = p + 0.5 * (t / len) * normalize(cross(d, n) + vec3(1e-9));
      }
    } else if (stage == SC_PROBE) {
      // Half a footprint away in the two tangent directions: a change of part or of distance
      // marks an edge inside the pixel.
      float fp = t / len;
      if (abs(h.y - part) > 0.5 || abs(h.x - d0) > 0.02 * fp) edge = true;
      vec3 t1 = normalize(cross(d, n) + vec3(1e-9)), t2 = normalize(cross(n, t1) + vec3(1e-9));
      if (++j < 4) {
        vec3 dir = j == 1 ? -t1 : (j == 2 ? t2 : -t2);
        q = p + 0.5 * fp * dir;
      } else {
        if (part > 7.5) {
          float outline = sc_shape == 0 ? sc_polygon(p.xy, 787, 9, true) : sc_polygon(p.xy, 796, 34, true);
          if (abs(outline) < 0.75 * fp) edge = true;
        }
        j = 0;
        res = 0.0;
        stage = SC_AO;
        q = p + 0.85 * 0.01 * n;
      }
    } else if (stage == SC_AO) {
      float hj = 0.85 * (0.01 + 0.0175 * float(j));
      res += (hj - h.x) * pow(0.85, float(j));
      if (++j < 5) {
        q = p + 0.85 * (0.01 + 0.0175 * float(j)) * n;
      } else {
        AO = sc_sat(1.0 - res * 3.5 / 0.85);
        so = p + 0.003 * n;
        sl = normalize(P - p);
        vec2 span = sc_box(so, sl, slo, shi);
        S = 1.0;
        stage = SC_SHADE;
        if (span.y >= max(span.x, 0.0)) {
          ts = max(span.x, 0.004);
          tfar = span.y;
          res = 1.0;
          j = 0;
          stage = SC_SHADOW;
          q = so + sl * ts;
        }
      }
    } else if (stage == SC_SHADOW || stage == SC_CAST) {
      res = min(res, 6.0 * h.x / ts);
      ts += clamp(h.x, 0.01, 0.2);
      if (res < 0.002 || ts > tfar || ++j >= 32) {
        if (stage == SC_SHADOW) {
          S = sc_smooth(0.0, 1.0, sc_sat(res));
          stage = SC_SHADE;
        } else {
          soft = 1.0 - sc_smooth(0.0, 1.0, sc_sat(res));
          break;
        }
      } else {
        q = so + sl * ts;
      }
    } else if (stage == SC_CONTACT) {
      contact = 1.0 - sc_smooth(0.0, 0.12, h.x);
      so = G;
      sl = L1;
      vec2 span = sc_box(G, L1, slo, shi);
      if (span.y < max(span.x, 0.0)) break;
      ts = max(span.x, 0.004);
      tfar = span.y;
      res = 1.0;
      j = 0;
      stage = SC_CAST;
      q = G + L1 * ts;
    }
  }

  float cover_sum = 0.0;
  vec3 rgb_sum = vec3(0.0);
  for (int i = 0; i < samples; ++i) {
    if (rec[i].x <= 0.0) continue;
    vec3 col = rec[i].w >= 0.0 ? sc_glass(rec_p[i], rec_d[i], int(rec[i].w), rec[i].z, L1, L2, ang, f, k, under)
                               : sc_shade(rec[i].y, rec_p[i], rec_n[i], rec_d[i], L1, L2, P, AO, S, img, sdf);
    rgb_sum += sc_display(col) * rec[i].x;
    cover_sum += rec[i].x;
  }
  float sigma = max(0.5 * soft, 0.5 * contact) * cG;
  float a = cover_sum / float(samples) * color.w;
  return vec4(rgb_sum / float(samples) * color.w, a + (1.0 - a) * sigma * color.w);
}

#ifdef LAYER_SCULPTED_CURSOR
vec4 sculpted_cursor_layer() { return sculpted_cursor_layer_with(px, canvas, texImg, texSdf, texDof); }
#endif
