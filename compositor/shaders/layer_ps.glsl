#version 450
// The layer pixel shader: every quad of the canvas pass. `mode` selects the branch; every branch
// returns premultiplied RGBA (the canvas blends premultiplied over), and a branch that finds the
// pixel outside its shape returns (0, 0, 0, 0).
//
// Branches here: 0 NV12 video, 1 solid rounded rectangle, 2/3 soft rectangle, 5 gradient, 6 image
// with fit and motion, 7 plain texture, 8 tilted video, 12 soft projected quad, 14 projected window
// frame, 18 motion blur of the screen layer, 9 arrow, 10 blur or pixelate region, 11 text, 4
// built-in cursor, 13 sprite through a projected quad, 16 click ripple; 15 (sculpted cursor) and
// 17 (device model) come from their own files.

#include "layer_block.inc"

// One linear clamp sampler serves every slot.
layout(binding = 0) uniform sampler2D texY;     // luma plane of an NV12 frame (R8)
layout(binding = 1) uniform sampler2D texUV;    // chroma plane of that frame (R8G8: U in r, V in g)
layout(binding = 2) uniform sampler2D texImg;   // image, text, sprite, snapshot or canvas-sized layer
layout(binding = 3) uniform sampler2D texMask;  // webcam person mask (R8, 1 = person)
layout(binding = 4) uniform sampler2D texSdf;   // cursor sprite distance field
layout(binding = 5) uniform sampler2D texDof;   // half-size mip-mapped screen copy (depth of field)
layout(binding = 6) uniform sampler2D texImgNext;  // blur regions: the snapshot level below texImg's

layout(location = 0) in vec2 uv;      // texture coordinate over `src`
layout(location = 1) in vec2 px;      // position in the quad, pixels, (0,0) top-left
layout(location = 2) in vec2 canvas;  // position on the canvas, fractions, y down
layout(location = 0) out vec4 result;

// Programs. LAYER_FAMILY, defined in front of this text, compiles a program with only some
// branches (the others draw transparent black): the software rasteriser runs every branch of a
// program under a mask, whether or not any pixel takes it, so each quad is drawn with a program
// that holds little more than its own branch. 0 (or undefined) compiles everything (the build's
// validation, the single whole program); 1 video; 8 video without motion samples or person mask;
// 2 solid and soft rectangles; 9 gradient, 10 static gradient; 11 image, 12 static image;
// 13 plain texture; 3 tilted video; 14 projected shadow; 15 window frame; 4 screen motion blur,
// 16 the same for a moving rectangle; 5 cursors and arrows; 6 device model; 7 sculpted cursor;
// 17 text; 18 blur regions, 19 the same blurred over a rectangle, 21 pixelated over a rectangle;
// 20 video as 8 with square corners; 22 the same writing, to a second target, the luma that the
// NV12 pass would find for the pixel (an opaque picture's: see below); 23 arrows alone (the
// cursors' projected quads cost an arrow several times its own strokes); 24 the moving rectangle
// reading only the drawn layer; 25 device body, 26 its soft shadow; 27 tilted video through a
// projective quad, 28 and 29 the moving composite of one, the latter reading only the drawn layer
// (the rounded-edge distance, powers and all, costs more than the picture itself on the software
// rasteriser even where the radius is 0); 30 the tilted video as 27 where its pixels lie inside its
// rounded edges and its quad's (the edge distances left out: half the picture's cost); 31 and 32
// the same as 27 and 30 without a trail (one sample where the picture stands); 33 the moving
// composite of a bilinear quad (a tilted screen outside a device frame), 34 and 35 the tilted video
// through one (as 27 and 31), 36 and 37 inside its edges (as 30 and 32), 38 the composite reading
// only the drawn layer (as 29); 39 the device body where its ray meets the lid's flat front face,
// which needs no trace (asked for by the caller only there); 40 to 42 the device body seen
// straight where its rays and normals keep clear of its rounded corners (40, 41), traced without
// them, or of its base or stand (40, 42), traced without it (asked for by the caller only there);
// 43 video as 8 without the joined shape (mb.w at most 0.5), whose two further rounded distances 8
// works out for every pixel.
// The variants (8, 10, 12, 16, 19, 20,
// 21, 31, 33, 34, 35, 43) are chosen only when the Layer's values already rule out what they leave out,
// so they draw exactly what the whole program draws.
#ifndef LAYER_FAMILY
#define LAYER_FAMILY 0
#endif
#if LAYER_FAMILY == 22
layout(location = 1) out vec4 lumaOut;
#endif
#if LAYER_FAMILY == 8 || LAYER_FAMILY == 20 || LAYER_FAMILY == 22 || LAYER_FAMILY == 43
#define LAYER_VIDEO_PLAIN 1
#else
#define LAYER_VIDEO_PLAIN 0
#endif
#if LAYER_FAMILY == 20 || LAYER_FAMILY == 22
#define LAYER_SQUARE_EDGE 1
#else
#define LAYER_SQUARE_EDGE 0
#endif
#if LAYER_FAMILY == 10 || LAYER_FAMILY == 12
#define LAYER_STATIC 1
#else
#define LAYER_STATIC 0
#endif
#if LAYER_FAMILY == 16 || LAYER_FAMILY == 24
#define LAYER_MOVING_RECT 1
#else
#define LAYER_MOVING_RECT 0
#endif
// The composite's variants that read only the drawn layer (where no sample leaves the canvas).
#if LAYER_FAMILY == 24 || LAYER_FAMILY == 29 || LAYER_FAMILY == 38
#define LAYER_BUFFER_ONLY 1
#else
#define LAYER_BUFFER_ONLY 0
#endif
// The projective variants of the tilted screen and of its moving composite: every quad they invert
// or place is projective (the bilinear solution is left out).
#if LAYER_FAMILY == 27 || LAYER_FAMILY == 28 || LAYER_FAMILY == 29 || LAYER_FAMILY == 30 || \
    LAYER_FAMILY == 31 || LAYER_FAMILY == 32
#define LAYER_PROJECTIVE 1
#else
#define LAYER_PROJECTIVE 0
#endif
// Their bilinear twins: every quad is a bilinear one (the projective solution is left out).
#if LAYER_FAMILY >= 33 && LAYER_FAMILY <= 38
#define LAYER_BILINEAR 1
#else
#define LAYER_BILINEAR 0
#endif
// The tilted video drawn only inside its edges, where their coverage is 1.
#if LAYER_FAMILY == 30 || LAYER_FAMILY == 32 || LAYER_FAMILY == 36 || LAYER_FAMILY == 37
#define LAYER_INSIDE_EDGES 1
#else
#define LAYER_INSIDE_EDGES 0
#endif
// The tilted video standing still: no trail to follow.
#if LAYER_FAMILY == 31 || LAYER_FAMILY == 32 || LAYER_FAMILY == 35 || LAYER_FAMILY == 37
#define LAYER_STILL_TILT 1
#else
#define LAYER_STILL_TILT 0
#endif
#if LAYER_FAMILY == 19 || LAYER_FAMILY == 21
#define LAYER_FLAT_REGION 1
#else
#define LAYER_FLAT_REGION 0
#endif
#if LAYER_FAMILY == 19
#define LAYER_REGION_STYLE 1
#elif LAYER_FAMILY == 21
#define LAYER_REGION_STYLE 2
#else
#define LAYER_REGION_STYLE 0
#endif

const float PI = 3.14159265358979;

// ---- Shared functions ------------------------------------------------------------------------

float sat(float x) { return clamp(x, 0.0, 1.0); }
vec2 sat(vec2 x) { return clamp(x, 0.0, 1.0); }
vec3 sat(vec3 x) { return clamp(x, 0.0, 1.0); }

// GLSL's smoothstep is undefined for e0 >= e1; this one is the plain formula.
float smooth_step(float e0, float e1, float x) {
  float t = sat((x - e0) / (e1 - e0));
  return t * t * (3.0 - 2.0 * t);
}

// 1 for any value a layer holds (2 for one beyond 3e38), in a form the shader compiler does not
// fold. A loop stepping by it keeps its bound but has no trip count the compiler knows, so it stays
// a loop: unrolled with a guard on each step, the software rasteriser would run every step for
// every pixel (it does not branch around code its pixels all skip), while a loop ends when its
// last pixel is done.
int step_of_one(float any) { return abs(any) < 3.0e38 ? 1 : 2; }

// Full coverage up to the edge (d = 0), then a 1.5-pixel fade outside.
float aa_coverage(float d) { return 1.0 - smooth_step(0.0, 1.5, d); }

// Signed distance in pixels from p (relative to the centre) to a rectangle of half size h with
// superellipse corners: exponent 3 while r <= m/2, easing to 2 (a circle) at r >= m, with the
// effective radius chosen so that the corner's inset along the diagonal matches a circular corner
// of radius r.
float rounded_rect_distance(vec2 p, vec2 h, float r) {
  vec2 q = abs(p) - h;
  float m = min(h.x, h.y);
  if (r <= 0.0 || m <= 0.0) {
    return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0);
  }
  float t = sat(2.0 * (r / m - 0.5));
  float s = t * t * (3.0 - 2.0 * t);
  float n = 3.0 - s;
  float re = min(m, r * 0.292893231 / (1.0 - exp2(-1.0 / n)));
  vec2 qp = q + re;
  vec2 a = max(qp, vec2(0.0));
  if (a.x > 0.0 && a.y > 0.0) {
    float L = pow(pow(a.x, n) + pow(a.y, n), 1.0 / n);
    vec2 g = pow(a / L, vec2(n - 1.0));
    return (L - re) / length(g);
  }
  return max(a.x, a.y) + min(max(qp.x, qp.y), 0.0) - re;
}

// The rectangle with square top corners and bottom corners rounded by r.
float bottom_rounded_distance(vec2 p, vec2 h, float r) {
  return rounded_rect_distance(p, h, p.y < 0.0 ? 0.0 : r);
}

// Square top corners joined to the same rectangle extended upward by e pixels with all corners
// rounded: e = 0 gives the plain rounded rectangle, e >= r square top corners.
float joined_distance(vec2 p, vec2 h, float r, float e) {
  float d1 = bottom_rounded_distance(p, h, r);
  float d2 = rounded_rect_distance(p + vec2(0.0, e * 0.5), h + vec2(0.0, e * 0.5), r);
  return max(d1, d2);
}

// BT.709 limited range to RGB (chroma factors scaled by 255/224). The planes have one mip.
vec3 nv12_sample(vec2 c) {
  float Y = textureLod(texY, c, 0.0).r;
  vec2 UV = textureLod(texUV, c, 0.0).rg;
  float y = 255.0 * Y - 16.0;
  float u = 255.0 * UV.x - 128.0;
  float v = 255.0 * UV.y - 128.0;
  return vec3(sat(y / 219.0 + 0.00703035761 * v),
              sat(y / 219.0 - 0.000836160732 * u - 0.00208973233 * v),
              sat(y / 219.0 + 0.00828392897 * u));
}

float cross2(vec2 a, vec2 b) { return a.x * b.y - a.y * b.x; }

// 1 when (u, v) lies in [-0.02, 1.02]^2, else 0 (NaN counts as outside).
float quad_range_flag(vec2 t) {
  return (t.x >= -0.02 && t.x <= 1.02 && t.y >= -0.02 && t.y <= 1.02) ? 1.0 : 0.0;
}

float solve_u(vec2 w, vec2 e, vec2 f, vec2 g, float v) {
  vec2 den = e + g * v;
  vec2 num = w - f * v;
  return abs(den.x) >= abs(den.y) ? num.x / den.x : num.y / den.y;
}

// (u, v, flag) of P in the bilinear quad A (top-left), B, C, D: flag 1 inside (with tolerance),
// 0 outside, -1 without a solution.
vec3 inverse_bilinear(vec2 P, vec2 A, vec2 B, vec2 C, vec2 D) {
  vec2 e = B - A;
  vec2 f = D - A;
  vec2 g = A - B + C - D;
  vec2 w = P - A;
  float k2 = cross2(g, f);
  float k1 = cross2(e, f) + cross2(w, g);
  float k0 = cross2(w, e);
  if (abs(k2) >= 0.00001 * abs(k1)) {
    float disc = k1 * k1 - 4.0 * k0 * k2;
    if (disc < 0.0) return vec3(0.0, 0.0, -1.0);
    float s = -0.5 * (k1 + (k1 >= 0.0 ? 1.0 : -1.0) * sqrt(disc));
    float v1 = s / k2;
    float v2 = s == 0.0 ? v1 : k0 / s;
    vec2 t1 = vec2(solve_u(w, e, f, g, v1), v1);
    float flag1 = quad_range_flag(t1);
    if (flag1 > 0.5) return vec3(t1, flag1);
    vec2 t2 = vec2(solve_u(w, e, f, g, v2), v2);
    return vec3(t2, quad_range_flag(t2));
  }
  if (abs(k1) < 0.000001) return vec3(0.0, 0.0, -1.0);
  float v = -k0 / k1;
  vec2 t = vec2(solve_u(w, e, f, g, v), v);
  return vec3(t, quad_range_flag(t));
}

vec2 forward_bilinear(vec2 t, vec2 A, vec2 B, vec2 C, vec2 D) {
  return A + t.x * (B - A) + t.y * (D - A) + t.x * t.y * (A - B + C - D);
}

// The square-to-quad homography's columns: P = (c1 u + c2 v + A) / (g1 u + g2 v + 1).
void projective_columns(vec2 A, vec2 B, vec2 C, vec2 D, out vec3 c1, out vec3 c2, out vec3 c3) {
  vec2 S = A - B + C - D;
  vec2 d1 = B - C;
  vec2 d2 = D - C;
  float den = cross2(d1, d2);
  float g1 = cross2(S, d2) / den;
  float g2 = cross2(d1, S) / den;
  c1 = vec3(g1 * A + (1.0 + g1) * (B - A), g1);
  c2 = vec3(g2 * A + (1.0 + g2) * (D - A), g2);
  c3 = vec3(A, 1.0);
}

vec2 forward_projective(vec2 t, vec2 A, vec2 B, vec2 C, vec2 D) {
  vec3 c1, c2, c3;
  projective_columns(A, B, C, D, c1, c2, c3);
  vec3 h = c1 * t.x + c2 * t.y + c3;
  return h.xy / h.z;
}

// The homography's inverse through its adjugate (the determinant cancels in the division).
vec3 inverse_projective(vec2 P, vec2 A, vec2 B, vec2 C, vec2 D) {
  vec3 c1, c2, c3;
  projective_columns(A, B, C, D, c1, c2, c3);
  vec3 p = vec3(P, 1.0);
  vec3 h = vec3(dot(cross(c2, c3), p), dot(cross(c3, c1), p), dot(cross(c1, c2), p));
  vec2 t = h.xy / h.z;
  return vec3(t, quad_range_flag(t));
}

// The point p through a homogeneous map of three rows (map_a or map_b: worked out with the record
// for the draw, the same for every pixel).
vec2 through_map(vec4 r0, vec4 r1, vec4 r2, vec2 p) {
  vec3 q = vec3(p, 1.0);
  return vec2(dot(r0.xyz, q), dot(r1.xyz, q)) / dot(r2.xyz, q);
}

vec3 invert_quad(vec2 P, vec2 A, vec2 B, vec2 C, vec2 D, bool projective) {
#if LAYER_PROJECTIVE
  return inverse_projective(P, A, B, C, D);
#elif LAYER_BILINEAR
  return inverse_bilinear(P, A, B, C, D);
#else
  return projective ? inverse_projective(P, A, B, C, D) : inverse_bilinear(P, A, B, C, D);
#endif
}

vec2 forward_quad(vec2 t, vec2 A, vec2 B, vec2 C, vec2 D, bool projective) {
#if LAYER_PROJECTIVE
  return forward_projective(t, A, B, C, D);
#elif LAYER_BILINEAR
  return forward_bilinear(t, A, B, C, D);
#else
  return projective ? forward_projective(t, A, B, C, D) : forward_bilinear(t, A, B, C, D);
#endif
}

// A sine-free hash of two-dimensional input.
float hash12(vec2 p) {
  vec3 p3 = fract(vec3(p.x, p.y, p.x) * 0.1031);
  p3 += dot(p3, p3.yzx + 33.33);
  return fract((p3.x + p3.y) * p3.z);
}

float value_noise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 w = f * f * (3.0 - 2.0 * f);
  float a = hash12(i);
  float b = hash12(i + vec2(1.0, 0.0));
  float c = hash12(i + vec2(0.0, 1.0));
  float d = hash12(i + vec2(1.0, 1.0));
  return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

// Motion kinds of modes 5 and 6 (`fx`.w): 0 static, 1 drift, 2 aurora, 3 waves.
int motion_kind(float k) {
  if (k <= 0.5) return 0;
  if (k < 1.5) return 1;
  if (k < 2.5) return 2;
  return 3;
}

// The three moving glows of the aurora at q (x scaled by the aspect ratio).
vec3 aurora_glows(vec2 q, float t, float aspect) {
  vec2 c1 = vec2(0.35 * aspect * sin(PI * t / 5.0), 0.25 * sin(2.0 * PI * t / 15.0 + 1.0));
  vec2 c2 = vec2(0.3 * aspect * sin(PI * t / 6.0 + 2.0), 0.22 * cos(PI * t / 10.0));
  vec2 c3 = vec2(0.25 * aspect * cos(2.0 * PI * t / 15.0 + 4.0), 0.28 * sin(PI * t / 6.0 + 3.0));
  vec2 d1 = q - c1, d2 = q - c2, d3 = q - c3;
  return vec3(exp(-dot(d1, d1) / 0.176), exp(-dot(d2, d2) / 0.132), exp(-dot(d3, d3) / 0.11));
}

// The rounded-rectangle coverage of the whole quad (gradient and image backgrounds).
float quad_coverage() {
  if (radius_px > 0.0 && quad_px.x > 0.0 && quad_px.y > 0.0) {
    return aa_coverage(rounded_rect_distance(px - quad_px * 0.5, quad_px * 0.5, radius_px));
  }
  return 1.0;
}

// Edge coverage of modes 0 and 1: none without a radius; the joined shape when `mb`.w is set.
float rect_edge_coverage() {
#if LAYER_SQUARE_EDGE
  return 1.0;
#else
  if (radius_px <= 0.0) return 1.0;
  vec2 p = px - quad_px * 0.5;
  vec2 h = quad_px * 0.5;
#if LAYER_FAMILY == 43
  // Without the joined shape (the caller's choice, as mb.w tells): the other distance is never kept.
  float d = rounded_rect_distance(p, h, radius_px);
#else
  float d = mb.w > 0.5 ? joined_distance(p, h, radius_px, mb.z) : rounded_rect_distance(p, h, radius_px);
#endif
  return aa_coverage(d);
#endif
}

// ---- Branches --------------------------------------------------------------------------------

// Mode 0: NV12 video with motion blur, person mask and rounded corners.
vec4 mode_video() {
  vec3 rgb;
  int n = int(mb.x);
  float strength = sat(mb.y);
  vec2 prev = src_prev.xy + (canvas - dst_prev.xy) / dst_prev.zw * (src_prev.zw - src_prev.xy);
  vec2 m = (uv - prev) * strength;
  if (LAYER_VIDEO_PLAIN != 0 || n <= 1 || strength <= 0.001 || !(dot(m, m) >= 1e-9)) {
    rgb = nv12_sample(uv);
  } else {
    int count = min(n, 16);
    vec3 sum = vec3(0.0);
    for (int i = 0; i < 16; ++i) {
      if (i >= count) break;
      sum += nv12_sample(uv - m * (1.0 - float(i) / float(n - 1)));
    }
    rgb = sum / float(count);
  }

  float factor = 1.0;
  if (LAYER_VIDEO_PLAIN == 0 && fx.z > 0.5) {
    float k = sat(texture(texMask, uv / max(fx.xy, vec2(0.000001))).r);
    if (fx.z > 2.5) {
      rgb = mix(color.rgb, rgb, k);
    } else if (fx.z > 1.5) {
      float rho = 22.0 * max(fx.w, 0.0) + 1.5;
      float theta = 2.0 * PI * fract(52.9829178 * fract(dot(px, vec2(0.0671105608, 0.00583714992))));
      float ct = cos(theta), st = sin(theta);
      vec2 scale = rho / max(quad_px, vec2(1.0));
      const float golden = PI * (3.0 - 2.2360679775);
      vec3 blurred = vec3(0.0);
      for (int i = 0; i < 21; ++i) {
        float r = sqrt((float(i) + 0.5) / 21.0);
        float phi = float(i) * golden;
        vec2 o = vec2(r * cos(phi), r * sin(phi));
        o = vec2(o.x * ct - o.y * st, o.x * st + o.y * ct) * scale;
        blurred += exp(-2.5 * r * r) * nv12_sample(sat(uv + o));
      }
      rgb = mix(blurred * 0.1297701, rgb, k);
    } else {
      factor = k;
    }
  }
  float alpha = factor * color.w * rect_edge_coverage();
  return vec4(rgb * alpha, alpha);
}

// Mode 1: solid rounded rectangle.
vec4 mode_solid() {
  float alpha = color.w * rect_edge_coverage();
  return vec4(color.rgb * alpha, alpha);
}

// Modes 2 and 3: the rectangle shrunk by the softness s, fading out to the quad's edge.
vec4 mode_soft_rect() {
  float s = fx.x;
  float d = rounded_rect_distance(px - quad_px * 0.5, quad_px * 0.5 - s, radius_px);
  float alpha = (1.0 - smooth_step(0.0, s, d)) * color.w;
  return vec4(color.rgb * alpha, alpha);
}

// Colour of gradient coordinate x through the four stops (r, g, b, offset).
vec3 gradient_stops(float x) {
  vec3 c = color.rgb;
  c = mix(c, src_prev.rgb, sat((x - color.w) / max(src_prev.w - color.w, 0.00001)));
  c = mix(c, dst_prev.rgb, sat((x - src_prev.w) / max(dst_prev.w - src_prev.w, 0.00001)));
  c = mix(c, src.rgb, sat((x - dst_prev.w) / max(src.w - dst_prev.w, 0.00001)));
  return c;
}

// Mode 5: gradient of up to four stops, static or moving.
vec4 mode_gradient() {
  vec2 p = (quad_px.x > 0.0 && quad_px.y > 0.0) ? px / quad_px : canvas;
  vec2 c = p - 0.5;
  vec2 dir = fx.xy;
  float t = fx.z;
  int kind = LAYER_STATIC != 0 ? 0 : motion_kind(fx.w);
  float sigma = 0.0;
  if (kind == 1) {
    float a = (PI / 6.0) * sin(PI * t / 10.0);
    dir = vec2(dir.x * cos(a) - dir.y * sin(a), dir.x * sin(a) + dir.y * cos(a));
    sigma = 0.2 * sin(2.0 * PI * t / 15.0);
  }
  float L = max(abs(dir.x) + abs(dir.y), 0.0001);
  float g = dot(c, dir) / L + 0.5;
  vec3 rgb;
  if (kind == 3) {
    float q = dot(c, vec2(-dir.y, dir.x)) / L;
    float w = sin(2.0 * PI * (3.0 * (g - 0.5) + 0.04 * sin(2.0 * PI * (1.5 * q + 0.1 * t)) - t / 6.0));
    rgb = gradient_stops(sat(g + 0.18 * w));
    rgb = w > 0.0 ? rgb + (1.0 - rgb) * 0.07 * w : rgb * (1.0 + 0.07 * w);
  } else if (kind == 2) {
    vec2 q = vec2(c.x * mb.x, c.y);
    float n = value_noise(1.8 * q + 1.5 * vec2(cos(PI * t / 15.0), sin(PI * t / 15.0)));
    rgb = gradient_stops(sat(g + 0.6 * (n - 0.5)));
    vec3 b = aurora_glows(q, t, mb.x);
    vec3 light = src.rgb + 0.15 * (1.0 - src.rgb);
    rgb = mix(rgb, light, 0.7 * b.x);
    rgb = mix(rgb, 0.85 * color.rgb, 0.7 * b.y);
    rgb = mix(rgb, light, 0.6 * b.z);
  } else {
    rgb = gradient_stops(sat(g + sigma));
  }
  float alpha = quad_coverage();
  return vec4(rgb * alpha, alpha);
}

// Mode 6: image background; `src` is the part shown, the motion moves the sampling inside it.
vec4 mode_image() {
  vec2 coord = uv;
  float light = 0.0;
  int kind = LAYER_STATIC != 0 ? 0 : motion_kind(fx.w);
  float t = fx.z;
  if (kind != 0) {
    vec2 c = (uv - src.xy) / (src.zw - src.xy) - 0.5;
    vec2 cm;
    if (kind == 1) {
      float z = 1.15 + 0.07 * sin(PI * t / 10.0);
      cm = c / z + 0.375 * (1.0 - 1.0 / z) * vec2(sin(2.0 * PI * t / 15.0), cos(PI * t / 12.0));
    } else if (kind == 2) {
      vec2 a = vec2(c.x * mb.x * 1.6, c.y * 1.6) + 1.5 * vec2(cos(PI * t / 15.0), sin(PI * t / 15.0));
      float n1 = value_noise(a);
      float n2 = value_noise(a + vec2(5.2, 1.3));
      cm = c / 1.08 + 0.06 * vec2(n1 - 0.5, n2 - 0.5);
      vec3 b = aurora_glows(vec2(c.x * mb.x, c.y), t, mb.x);
      light = 0.12 * (b.x - b.y + 0.85 * b.z);
    } else {
      float s = dot(c, vec2(0.7071068, 0.7071068));
      float r = dot(c, vec2(-0.7071068, 0.7071068));
      float w = sin(2.0 * PI * (2.1213203 * s + 0.04 * sin(2.0 * PI * (1.0606601 * r + 0.1 * t)) - t / 6.0));
      cm = c / 1.06 + 0.00848528184 * w * vec2(1.0, 1.0);
      light = 0.07 * w;
    }
    coord = src.xy + (cm + 0.5) * (src.zw - src.xy);
  }
  vec3 rgb = texture(texImg, coord).rgb;
  rgb = light > 0.0 ? rgb + (1.0 - rgb) * light : rgb * (1.0 + light);
  float alpha = quad_coverage();
  return vec4(rgb * alpha, alpha);
}

// Mode 7: a straight-alpha texture times the opacity, clipped to the canvas rectangle `fx`.
vec4 mode_texture() {
  if (canvas.x < fx.x || canvas.y < fx.y || canvas.x > fx.x + fx.z || canvas.y > fx.y + fx.w) {
    return vec4(0.0);
  }
  vec4 t = texture(texImg, uv);
  float alpha = t.a * color.w;
  return vec4(t.rgb * alpha, alpha);
}

// ---- Annotations (modes 9, 10, 11) ------------------------------------------------------------

// Distance from p to the segment a-b, a segment shorter than 0.001 pixel counting as its start.
float stroke_distance(vec2 p, vec2 a, vec2 b) {
  vec2 ab = b - a;
  float l2 = dot(ab, ab);
  float s = l2 < 0.000001 ? 0.0 : sat(dot(p - a, ab) / l2);
  return length(p - (a + ab * s));
}

// Mode 9: an arrow of three round-ended strokes (shaft `fx`, head `src_prev` and `dst_prev`, in
// quad pixels) of half width `mb`.y with a one-pixel linear edge.
vec4 mode_arrow() {
  float d = min(stroke_distance(px, fx.xy, fx.zw),
                min(stroke_distance(px, src_prev.xy, src_prev.zw),
                    stroke_distance(px, dst_prev.xy, dst_prev.zw)));
  float alpha = sat(mb.y - d + 0.5) * color.w;
  return vec4(color.rgb * alpha, alpha);
}

// The blurred region's colour: the trilinear sample at mip level log2 of `fx`.y, made of the two
// snapshot levels it falls between, bound alone (texImg the upper, texImgNext the lower) and mixed
// by `mb`.y. Single-level views are read several times faster than a mip-mapped texture by the
// software rasteriser.
vec3 region_blurred() {
  return mix(textureLod(texImg, canvas, 0.0).rgb, textureLod(texImgNext, canvas, 0.0).rgb, mb.y);
}

// The pixelated region's colour: the snapshot's level 0 (texImg) at the centre of the pixel's
// block of `fx`.y pixels.
vec3 region_pixelated() {
  vec2 b = (dst.zw / max(quad_px, vec2(0.000001))) * max(fx.y, 1.0);
  vec2 centre = dst.xy + (floor((canvas - dst.xy) / b) + 0.5) * b;
  return textureLod(texImg, centre, 0.0).rgb;
}

// Mode 10: a blurred (`fx`.x > 0.5) or pixelated region of the canvas snapshot, as a rectangle, an
// inscribed oval (`fx`.z) or a projected quad (`mb`.z; corners `dst_prev`, `src_prev`, projective
// when `mb`.w), tinted halfway to `color` when `fx`.w > 0.5.
vec4 mode_blur_region() {
  vec2 t = px / max(quad_px, vec2(0.000001));
#if !LAYER_FLAT_REGION
  if (mb.z > 0.5) {
    vec3 inv = invert_quad(px, dst_prev.xy, dst_prev.zw, src_prev.xy, src_prev.zw, mb.w > 0.5);
    if (inv.z < 0.5) return vec4(0.0);
    t = inv.xy;
  }
#endif
  float a = 1.0;
  if (fx.z > 0.5) {
    float rho = length(2.0 * t - 1.0);
    a = 1.0 - smooth_step(1.0, 1.0 + 2.0 / max(min(quad_px.x, quad_px.y), 1.0), rho);
  }
  if (a <= 0.0) return vec4(0.0);
#if LAYER_REGION_STYLE == 1
  vec3 rgb = region_blurred();
#elif LAYER_REGION_STYLE == 2
  vec3 rgb = region_pixelated();
#else
  vec3 rgb = fx.x > 0.5 ? region_blurred() : region_pixelated();
#endif
  if (fx.w > 0.5) rgb = mix(rgb, color.rgb, 0.5);
  float alpha = a * color.w;
  return vec4(rgb * alpha, alpha);
}

// Mode 11: a premultiplied text texture times the opacity.
vec4 mode_text() { return texture(texImg, uv) * color.w; }

// How many of a blur's `n` samples a trail of `trail` pixels (or texels) needs: at most one apart,
// which the bilinear filter joins into the same smear as more would; at least 2, at most n (NaN keeps n).
int samples_for_trail(float trail, int n) {
  return trail + 1.0 < float(n) ? max(2, int(ceil(trail)) + 1) : n;
}

// The depth-of-field mix of a tilted screen point: (level, weight).
vec2 dof_mix(vec2 t, vec4 plane) {
  float z = dot(t - 0.5, plane.xy) - plane.z;
  float beta = abs(z) * plane.w;
  if (beta > 0.5) return vec2(clamp(log2(beta) - 1.0, 0.0, 1.5), sat((beta - 0.5) / 1.5));
  return vec2(0.0);
}

vec3 dof_sample(vec2 tc, vec2 mixing) {
  vec3 rgb = nv12_sample(tc);
  if (mixing.y > 0.0) rgb = mix(rgb, textureLod(texDof, tc, mixing.x).rgb, mixing.y);
  return rgb;
}

// Mode 8: the screen through a projected quad with frame corners, clip, depth of field, trail
// and shading.
vec4 mode_tilted_video() {
  vec2 A = fx.xy, B = fx.zw, C = src_prev.xy, D = src_prev.zw;
  bool projective = dst_prev.w > 0.5;
#if LAYER_PROJECTIVE
  // The quad's inversion comes with the record (map_a): inverse_projective of A, B, C, D.
  vec2 t_quad = through_map(map_a[0], map_a[1], map_a[2], px);
  vec3 inv = vec3(t_quad, quad_range_flag(t_quad));
#else
  vec3 inv = invert_quad(px, A, B, C, D, projective);
#endif
  if (inv.z < 0.5) return vec4(0.0);
  vec2 t = inv.xy;
  vec2 ts = sat(t);
  vec2 span = src.zw - src.xy;
  vec2 tc = src.xy + ts * span;

#if LAYER_INSIDE_EDGES
  float kappa = 1.0;
#else
  vec2 size = dst_prev.xy;
  vec2 p = t * size - size * 0.5;
  float r = max(radius_px, 0.0);
  float d = dst_prev.z > 0.5 ? joined_distance(p, size * 0.5, r, color.z) : rounded_rect_distance(p, size * 0.5, r);
  float kappa = aa_coverage(d);

  vec2 pq = px - quad_px * 0.5;
  vec2 hq = quad_px * 0.5;
  if (color.w > 0.0 && quad_px.x > 0.0 && quad_px.y > 0.0) {
    kappa *= aa_coverage(rounded_rect_distance(pq, hq, color.w));
  } else if (color.w < 0.0) {
    kappa *= aa_coverage(bottom_rounded_distance(pq, hq, -color.w));
  }
#endif

  vec2 mixing = dof_mix(ts, mb);

  // One sample where the picture stands, or its trail's samples (the software rasteriser runs
  // every branch, so the single sample is the trail's first count rather than a read of its own).
  int n = int(trail_mb.x);
  int count = 1;
  vec2 m = vec2(0.0);
#if !LAYER_STILL_TILT
  if (n > 1 && trail_mb.y > 0.001) {
    vec3 prev = invert_quad(px, trail_a.xy, trail_a.zw, trail_b.xy, trail_b.zw, projective);
    vec2 moved = (t - prev.xy) * span * sat(trail_mb.y);
    if (prev.z > -0.5 && dot(moved, moved) >= 1e-9) {
      // As many samples as this point's own trail needs: at most a texel of the recording apart,
      // which the bilinear filter joins into the same smear as more would.
      float trail = length(moved * vec2(textureSize(texY, 0)));
      n = samples_for_trail(trail, n);
      count = min(n, 16);
      m = moved;
    }
  }
#endif
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 16; ++i) {
    if (i >= count) break;
    sum += dof_sample(count > 1 ? tc - m * (1.0 - float(i) / float(n - 1)) : tc, mixing);
  }
  vec3 rgb = sum / float(count);
  if (projective) {
    rgb = sat(rgb * (1.0 + color.x * (ts.x - 0.5) + color.y * (ts.y - 0.5)));
  }
  return vec4(rgb * kappa, kappa);
}

// Intersection of the lines p1 + s d1 and p2 + s d2; (0, 0) when they are (nearly) parallel.
vec2 line_intersection(vec2 p1, vec2 d1, vec2 p2, vec2 d2) {
  float det = cross2(d1, d2);
  if (abs(det) < 0.000001) return vec2(0.0);
  return p1 + d1 * (cross2(p2 - p1, d2) / det);
}

float segment_distance(vec2 p, vec2 a, vec2 b) {
  vec2 ab = b - a;
  float l2 = dot(ab, ab);
  float s = l2 > 0.0 ? sat(dot(p - a, ab) / l2) : 0.0;
  return length(p - (a + ab * s));
}

// Mode 12: a convex quad with round corners of radius r, softened by `mb`.y pixels.
vec4 mode_projected_shadow() {
  vec2 P[4] = vec2[4](fx.xy, fx.zw, src_prev.xy, src_prev.zw);
  float r = max(radius_px, 0.0);
  // Edge i runs from corner i-1 to corner i (D->A, A->B, B->C, C->D), moved inward by r.
  vec2 org[4];
  vec2 dir[4];
  for (int i = 0; i < 4; ++i) {
    vec2 a = P[(i + 3) % 4];
    vec2 b = P[i];
    vec2 e = b - a;
    float len = length(e);
    vec2 nrm = len > 0.0 ? vec2(-e.y, e.x) / len : vec2(0.0);
    org[i] = a + nrm * r;
    dir[i] = e;
  }
  // Inset corner i: where the moved edge ending at corner i meets the one starting there.
  vec2 Q[4];
  for (int i = 0; i < 4; ++i) {
    Q[i] = line_intersection(org[i], dir[i], org[(i + 1) % 4], dir[(i + 1) % 4]);
  }
  float d = 1e30;
  bool inside = true;
  for (int i = 0; i < 4; ++i) {
    vec2 a = Q[i];
    vec2 b = Q[(i + 1) % 4];
    d = min(d, segment_distance(px, a, b));
    vec2 e = b - a;
    if (cross2(e, px - a) < 0.0) inside = false;
  }
  if (inside) d = -d;
  d -= r;
  if (dst_prev.x < dst_prev.z) {
    vec2 lo = dst_prev.xy, hi = dst_prev.zw;
    d = max(d, rounded_rect_distance(px - (lo + hi) * 0.5, (hi - lo) * 0.5, mb.w));
  }
  float alpha = (1.0 - smooth_step(0.0, max(mb.y, 0.001), d)) * color.w;
  return vec4(color.rgb * alpha, alpha);
}

// Mode 14: a window frame (body, border, title-bar line and three dots) through a projected quad.
vec4 mode_window_frame() {
  vec3 inv = invert_quad(px, fx.xy, fx.zw, src_prev.xy, src_prev.zw, src.x > 0.5);
  if (inv.z < 0.5) return vec4(0.0);
  vec2 size = dst_prev.xy;
  float T = dst_prev.z;
  float w = dst_prev.w;
  float r = max(radius_px, 0.0);
  vec2 p = inv.xy * size;
  float d = rounded_rect_distance(p - size * 0.5, size * 0.5, r);
  float kappa = aa_coverage(d);
  float border = sat(0.5 + w * 0.5 - abs(d + w * 0.5));
  float separator = sat(0.5 + w * 0.5 - abs(p.y - (T - w * 0.5)));
  float line_alpha = max(border, separator) * mb.w;
  vec3 rgb = mix(color.rgb, mb.rgb, line_alpha);
  float dot_radius = 0.214 * T - 0.75;
  float x1 = max(r + 0.394 * T, 0.714 * T);
  const vec3 dots[3] = vec3[3](vec3(1.0, 0.373, 0.341), vec3(0.996, 0.737, 0.18), vec3(0.157, 0.784, 0.251));
  for (int i = 0; i < 3; ++i) {
    vec2 centre = vec2(x1 + 0.714 * T * float(i), T * 0.5);
    rgb = mix(rgb, dots[i], aa_coverage(length(p - centre) - dot_radius));
  }
  float alpha = kappa * color.w;
  return vec4(rgb * alpha, alpha);
}

// Where the canvas point (this pixel) lies through the quad moved `lambda` of the way back along
// its trail, mapped forward through the quad where it stands now (canvas fractions): (q, flag), the
// flag invert_quad's.
vec3 trail_point(float lambda, bool projective) {
  vec3 inv = invert_quad(canvas, mix(fx.xy, trail_a.xy, lambda), mix(fx.zw, trail_a.zw, lambda),
                         mix(src_prev.xy, trail_b.xy, lambda), mix(src_prev.zw, trail_b.zw, lambda), projective);
  return vec3(forward_quad(inv.xy, fx.xy, fx.zw, src_prev.xy, src_prev.zw, projective), inv.z);
}

// Mode 18: the screen layer (already drawn, canvas-sized, in texImg) blurred along its motion from
// the previous placement; samples that fall off the drawn layer but inside the frame read video.
// A moving rectangle may name, in trail_a and trail_b (picture fractions x0, y0, x1, y1), the opaque
// interior where samples read the video straight away: the drawn layer need not hold it there.
vec4 mode_motion_blur() {
  int n = int(mb.x);
  float strength = sat(mb.y);
#if LAYER_PROJECTIVE || LAYER_BILINEAR
  // The projective and bilinear variants always move a quad (their layers are chosen so): the
  // rectangle's code, which the software rasteriser would run for every pixel too, is left out.
  const bool moving_quad = true;
#else
  bool moving_quad = LAYER_MOVING_RECT == 0 && mb.z > 0.5;
#endif
  bool projective = mb.w > 0.5;
  vec2 span = src.zw - src.xy;
  vec4 sum = vec4(0.0);
  float count = 0.0;
  // A moving rectangle: samples at most a pixel apart along this pixel's own trail (a zoom moves
  // the picture's middle less than its edges), which the bilinear filter joins into the same smear
  // as more would; at most the layer's, at least 2.
  if (!moving_quad && n > 2) {
    vec4 R = fx + strength * (dst_prev - fx);
    vec2 q = fx.xy + (canvas - R.xy) / R.zw * fx.zw;
    float trail = length((q - canvas) * quad_px / fx.zw);
    n = samples_for_trail(trail, n);
  }
#if LAYER_PROJECTIVE
  const bool trail_projective = true;
#elif LAYER_BILINEAR
  const bool trail_projective = false;
#else
  bool trail_projective = projective;
#endif
  vec2 slope = vec2(0.0), bend = vec2(0.0);  // a projective quad's parabola (below)
#if LAYER_MOVING_RECT == 0
  // A moving quad likewise: the trail of this pixel's own point, from where it stands now (the
  // pixel itself) to where the oldest sample reads it.
  if (moving_quad) {
#if LAYER_PROJECTIVE
    // trail_point(strength) comes with the record (map_a; its flag is never -1 for this quad).
    vec3 oldest = vec3(through_map(map_a[0], map_a[1], map_a[2], canvas), 1.0);
#else
    vec3 oldest = trail_point(strength, trail_projective);
#endif
    if (oldest.z > -0.5 && n > 2) {
      float trail = length((oldest.xy - canvas) * vec2(textureSize(texImg, 0)));
      n = samples_for_trail(trail, n);
    }
    // A projective quad's samples: the point this pixel's own point had a fraction u of the way
    // back along the trail moves smoothly with u, and the samples read it along the parabola
    // through three exact points (the pixel itself at 0, the middle and the oldest) instead of
    // each inverting its own quad. A frame's trail bends little: on a tilted 1080p zoom's ramp the
    // parabola keeps within a thousandth of a texel of the points the samples' own quads give.
    if (trail_projective) {
#if LAYER_PROJECTIVE
      vec2 middle = through_map(map_b[0], map_b[1], map_b[2], canvas);  // trail_point(0.5 * strength)
#else
      vec2 middle = trail_point(0.5 * strength, true).xy;
#endif
      slope = 4.0 * middle - 3.0 * canvas - oldest.xy;
      bend = 2.0 * (canvas + oldest.xy) - 4.0 * middle;
    }
  }
#endif
  int samples = min(n, 16);
  for (int i = 0; i < samples; i += step_of_one(mb.x)) {
    // A single sample sits at the current placement (no 0/0 for n = 1).
    float u = n > 1 ? 1.0 - float(i) / float(n - 1) : 0.0;
    float lambda = strength * u;
    vec2 t;
    vec2 q;
    if (moving_quad) {
#if LAYER_BUFFER_ONLY && LAYER_PROJECTIVE
      t = vec2(0.0);  // only the drawn layer is read: the quad's point is not needed
      q = canvas + u * (slope + u * bend);
#else
      vec2 A = mix(fx.xy, trail_a.xy, lambda);
      vec2 B = mix(fx.zw, trail_a.zw, lambda);
      vec2 C = mix(src_prev.xy, trail_b.xy, lambda);
      vec2 D = mix(src_prev.zw, trail_b.zw, lambda);
      vec3 inv = invert_quad(canvas, A, B, C, D, projective);
      if (inv.z < -0.5) continue;
      t = inv.xy;
      q = trail_projective ? canvas + u * (slope + u * bend)
                           : forward_quad(t, fx.xy, fx.zw, src_prev.xy, src_prev.zw, false);
#endif
    } else {
      vec4 R = fx + lambda * (dst_prev - fx);
      t = (canvas - R.xy) / R.zw;
      q = fx.xy + t * fx.zw;
    }
    // Every branch below runs under a mask whatever the pixels take: the two that read the video
    // share one read of it.
    bool interior = !moving_quad && ((t.x >= trail_a.x && t.x <= trail_a.z && t.y >= trail_a.y && t.y <= trail_a.w) ||
                                     (t.x >= trail_b.x && t.x <= trail_b.z && t.y >= trail_b.y && t.y <= trail_b.w));
    bool on_buffer = q.x >= 0.0 && q.x <= 1.0 && q.y >= 0.0 && q.y <= 1.0;
#if LAYER_BUFFER_ONLY
    if (on_buffer) {
      sum += textureLod(texImg, q, 0.0);
      count += 1.0;
    }
#else
    vec3 video = nv12_sample(src.xy + t * span);
    if (interior) {
      // Inside the picture's opaque interior: the picture itself, as the drawn layer holds it there.
      sum += vec4(video, 1.0);
      count += 1.0;
    } else if (on_buffer) {
      sum += textureLod(texImg, q, 0.0);
      count += 1.0;
    } else if (rounded_rect_distance(t * quad_px - quad_px * 0.5, quad_px * 0.5, radius_px) < -2.0) {
#if LAYER_MOVING_RECT
      vec3 rgb = video;  // a rectangle's composite has no depth of field (trail_mb.w is 0)
#else
      vec2 mixing = dof_mix(t, trail_mb);
      vec3 rgb = mixing.y > 0.0 ? mix(video, textureLod(texDof, src.xy + t * span, mixing.x).rgb, mixing.y) : video;
#endif
      rgb = sat(rgb * (1.0 + color.x * (t.x - 0.5) + color.y * (t.y - 0.5)));
      sum += vec4(rgb, 1.0);
      count += 1.0;
    }
#endif
  }
  return sum / max(count, 1.0);
}

// Mode 4: the built-in cursor, a dot with a dark halo and a ring, clipped to the canvas rectangle
// `fx`; the halo darkens at 35% of the opacity and carries no colour.
vec4 mode_builtin_cursor() {
  if (canvas.x < fx.x || canvas.y < fx.y || canvas.x > fx.x + fx.z || canvas.y > fx.y + fx.w) {
    return vec4(0.0);
  }
  float W = quad_px.x;
  float d = length(px - quad_px * 0.5);
  float dot_c = 1.0 - smooth_step(0.17 * W - 1.5, 0.17 * W + 1.5, d);
  float halo = (1.0 - smooth_step(0.17 * W + 1.5, 0.17 * W + 4.0, d)) * (1.0 - dot_c);
  float ring = smooth_step(0.315 * W - 1.5, 0.315 * W, d) * (1.0 - smooth_step(0.405 * W, 0.405 * W + 1.5, d));
  float c = ring + dot_c;
  float alpha = sat(sat(c) * color.w + 0.35 * halo * color.w);
  return vec4(alpha * c * color.rgb, alpha);
}

// Mode 13: a straight-alpha sprite stretched over a projected quad (the cursor sprite on a tilted
// screen), clipped to the canvas rectangle `dst_prev`.
vec4 mode_projected_sprite() {
  if (canvas.x < dst_prev.x || canvas.y < dst_prev.y || canvas.x > dst_prev.x + dst_prev.z ||
      canvas.y > dst_prev.y + dst_prev.w) {
    return vec4(0.0);
  }
  vec3 inv = invert_quad(px, fx.xy, fx.zw, src_prev.xy, src_prev.zw, mb.x > 0.5);
  if (inv.z < 0.5) return vec4(0.0);
  vec4 t = texture(texImg, sat(inv.xy));
  float alpha = t.a * color.w;
  return vec4(t.rgb * alpha, alpha);
}

// Mode 16: a click ripple (ring, glow and centre fill) through a projected quad, cut to the area
// that `dst_prev` maps to the unit square. Only the ring carries colour.
vec4 mode_click_ripple() {
  vec3 inv = invert_quad(px, fx.xy, fx.zw, src_prev.xy, src_prev.zw, mb.x > 0.5);
  if (inv.z < 0.5) return vec4(0.0);
  vec2 p = inv.xy * dst_prev.zw + dst_prev.xy;
  if (p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0) return vec4(0.0);
  float rho = length(2.0 * inv.xy - 1.0);
  float e = rho - src.x;
  float ring = 1.0 - smooth_step(src.y - radius_px, src.y + radius_px, abs(e));
  float R = ring * src.z;
  float glow = exp(-e * e / (6.0 * src.y * src.y + radius_px * radius_px));
  float fill = exp(-rho * rho / max(mb.y * mb.y, 0.000001)) * mb.z;
  float G = sat(src.w * glow + fill);
  return vec4(R * color.rgb * color.w, (R + (1.0 - R) * G) * color.w);
}

// The device-model branch (mode 17) lives in layer_device_model.glsl, appended to this text
// with LAYER_DEVICE_MODEL defined when the programs are built.
// The sculpted cursor (mode 15) lives in layer_sculpted_cursor.glsl, appended the same way with
// LAYER_SCULPTED_CURSOR defined.
#ifdef LAYER_SCULPTED_CURSOR
vec4 sculpted_cursor_layer();
#endif
#ifdef LAYER_DEVICE_MODEL
vec4 device_model_layer(vec2 px, vec4 src, float radius_px, vec4 color, vec4 fx, vec4 src_prev,
                        vec4 dst_prev, vec4 mb);
#endif

// ---- Dispatch --------------------------------------------------------------------------------

void main() {
  // Half-integer thresholds, first match wins: anything above 17.5 is 18, below 0.5 is 0, and a
  // value between 0.5 and 1.5 (or NaN) is 1.
  if (mode > 17.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 4 || LAYER_FAMILY == 16 || LAYER_FAMILY == 24 || LAYER_FAMILY == 28 || \
    LAYER_FAMILY == 29 || LAYER_FAMILY == 33 || LAYER_FAMILY == 38
    result = mode_motion_blur();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 16.5) {
#if defined(LAYER_DEVICE_MODEL) && (LAYER_FAMILY == 0 || LAYER_FAMILY == 6 || LAYER_FAMILY == 25 || LAYER_FAMILY == 26 || \
                                     LAYER_FAMILY == 39 || LAYER_FAMILY == 40 || \
                                     LAYER_FAMILY == 41 || LAYER_FAMILY == 42)
    result = device_model_layer(px, src, radius_px, color, fx, src_prev, dst_prev, mb);
#else
    result = vec4(0.0);  // 17: device model
#endif
  } else if (mode > 15.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 5
    result = mode_click_ripple();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 14.5) {
#if defined(LAYER_SCULPTED_CURSOR) && (LAYER_FAMILY == 0 || LAYER_FAMILY == 7)
    result = sculpted_cursor_layer();
#else
    result = vec4(0.0);  // 15: sculpted cursor
#endif
  } else if (mode > 13.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 15
    result = mode_window_frame();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 12.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 5
    result = mode_projected_sprite();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 11.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 14
    result = mode_projected_shadow();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 10.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 17
    result = mode_text();
#else
    result = vec4(0.0);  // 11: text
#endif
  } else if (mode > 9.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 18 || LAYER_FAMILY == 19 || LAYER_FAMILY == 21
    result = mode_blur_region();
#else
    result = vec4(0.0);  // 10: blur or pixelate annotation
#endif
  } else if (mode > 8.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 5 || LAYER_FAMILY == 23
    result = mode_arrow();
#else
    result = vec4(0.0);  // 9: arrow
#endif
  } else if (mode > 7.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 3 || LAYER_FAMILY == 27 || LAYER_FAMILY == 30 || LAYER_FAMILY == 31 || \
    LAYER_FAMILY == 32 || (LAYER_FAMILY >= 34 && LAYER_FAMILY <= 37)
    result = mode_tilted_video();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 6.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 13
    result = mode_texture();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 5.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 11 || LAYER_FAMILY == 12
    result = mode_image();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 4.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 9 || LAYER_FAMILY == 10
    result = mode_gradient();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 3.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 5
    result = mode_builtin_cursor();
#else
    result = vec4(0.0);
#endif
  } else if (mode > 1.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 2
    result = mode_soft_rect();
#else
    result = vec4(0.0);
#endif
  } else if (mode < 0.5) {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 1 || LAYER_FAMILY == 8 || LAYER_FAMILY == 20 || LAYER_FAMILY == 22 || \
    LAYER_FAMILY == 43
    result = mode_video();
#else
    result = vec4(0.0);
#endif
  } else {
#if LAYER_FAMILY == 0 || LAYER_FAMILY == 2
    result = mode_solid();
#else
    result = vec4(0.0);
#endif
  }
#if LAYER_FAMILY == 22
  // BT.709 limited-range luma of the colour as the 8-bit canvas stores it (the picture is opaque,
  // so that is the pixel's final colour), computed as nv12_luma_ps computes it from the canvas.
  vec3 stored = floor(sat(result.rgb) * 255.0 + 0.5) / 255.0;
  lumaOut = vec4((219.0 * dot(stored, vec3(0.2126, 0.7152, 0.0722)) + 16.0) * 0.00392156886, 0.0, 0.0, 1.0);
#endif
}
