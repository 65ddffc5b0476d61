#version 450
// The device-model branch of the layer pixel shader (mode 17): a laptop, phone or monitor body
// rendered per pixel by sphere tracing a signed distance function, lit and shaded, with the
// screen opening left transparent so that the recording drawn in the same frame shows through;
// or, with a softness in dst_prev.w, the body's soft black shadow silhouette.
//
// This text is appended to layer_ps (after its main) when the programs are built; layer_ps
// declares device_model_layer() and calls it for mode 17. Everything here takes the Layer fields
// as arguments and uses its own dm_ helpers, so the file also validates on its own.
//
// Layer fields read:
//   fx.xyz camera rotation angles a, b, g (radians); fx.w body thickness T (model units)
//   src.xy offset added to px to centre the image (pixels); src.z focal length f (pixels);
//   src.w pixels per model unit k
//   mb.xy half size of the screen opening (model units); mb.zw camera offsets (pixels)
//   src_prev bezel widths left, top, right, bottom (model units)
//   radius_px / color.z corner radius of the body's top / bottom corners
//   dst_prev.x laptop lid angle; .y opening corner radius; .z opening inset; .w shadow softness
//   color.x kind (1 laptop, 2 phone, 3 monitor); color.y > 0.5 dark finish; color.w opacity
// Model space: x right, y down, z toward the viewer; the opening lies in z = 0 around the origin.

// Families 40 to 42, parts of a straight body (body_sides_pixels): 40 and 41 drawn only where the
// ray, through the boxes of the parts it is traced in, and the normal's probes keep clear of the
// rounded corners of the outline and the opening, 40 and 42 only where they keep clear of the
// laptop's base or the monitor's stand. There the outline's and the opening's distances are their
// straight sides' (the corners' powers left out: DM_STRAIGHT), or the model is the body alone
// (DM_BODY_ALONE): what the whole program draws, to float rounding, at a fraction of its cost on
// the software rasteriser (which runs every branch of a program for every pixel).
// The face's program (39) reads the outline's distance only at the ray's point on the face, whose
// bands keep 1.5 radii clear of the outline's corners (body_face_pixels): straight-sided too.
#if defined(LAYER_FAMILY) && (LAYER_FAMILY == 39 || LAYER_FAMILY == 40 || LAYER_FAMILY == 41)
#define DM_STRAIGHT 1
#endif
#if defined(LAYER_FAMILY) && (LAYER_FAMILY == 40 || LAYER_FAMILY == 42)
#define DM_BODY_ALONE 1
#endif

float dm_sat(float x) { return clamp(x, 0.0, 1.0); }

float dm_smoothstep(float e0, float e1, float x) {
  float t = dm_sat((x - e0) / (e1 - e0));
  return t * t * (3.0 - 2.0 * t);
}

// Signed distance to a rectangle of half size h with superellipse corners of radius r (the same
// corner shape as the other layer branches).
float dm_rounded_rect(vec2 p, vec2 h, float r) {
  vec2 q = abs(p) - h;
  float m = min(h.x, h.y);
  if (r <= 0.0 || m <= 0.0) return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0);
  float t = dm_sat(2.0 * (r / m - 0.5));
  float s = t * t * (3.0 - 2.0 * t);
  float n = 3.0 - s;
  float re = min(m, r * 0.292893231 / (1.0 - pow(2.0, -1.0 / n)));
  vec2 q2 = q + re;
  vec2 a = max(q2, 0.0);
  if (a.x > 0.0 && a.y > 0.0) {
    float L = pow(pow(a.x, n) + pow(a.y, n), 1.0 / n);
    vec2 g = pow(a / L, vec2(n - 1.0));
    return (L - re) / length(g);
  }
  return max(a.x, a.y) + min(max(q2.x, q2.y), 0.0) - re;
}

// dm_rounded_rect outside its corners' squares (1.5 radii on both axes), whatever the radius.
float dm_straight_rect(vec2 p, vec2 h) {
  vec2 q = abs(p) - h;
  return max(q.x, q.y);
}

// Rectangle with cubic superellipse corners of radius r.
float dm_superellipse_rect(vec2 p, vec2 h, float r) {
  vec2 q = abs(p) - h + r;
  vec2 a = max(q, 0.0);
  if (a.x > 0.0 && a.y > 0.0) {
    float L = pow(a.x * a.x * a.x + a.y * a.y * a.y, 1.0 / 3.0);
    vec2 g = (a / L) * (a / L);
    return (L - r) / length(g);
  }
  return max(a.x, a.y) + min(max(q.x, q.y), 0.0) - r;
}

float dm_round_box(vec3 p, vec3 h, float r) {
  vec3 q = abs(p) - (h - r);
  return length(max(q, 0.0)) + min(max(q.x, max(q.y, q.z)), 0.0) - r;
}

// The device's dimensions and look, unpacked once per pixel.
struct DmModel {
  vec2 half_open;    // screen opening half size
  vec4 bezel;        // left, top, right, bottom
  float thickness;
  float r_top;
  float r_bottom;
  float theta;
  float open_radius;
  float open_inset;
  int kind;          // 1 laptop, 2 phone, 3 monitor
};

vec2 dm_outline_centre(DmModel m) {
  return vec2((m.bezel.z - m.bezel.x) * 0.5, (m.bezel.w - m.bezel.y) * 0.5);
}
vec2 dm_outline_half(DmModel m) {
  return m.half_open + vec2((m.bezel.x + m.bezel.z) * 0.5, (m.bezel.y + m.bezel.w) * 0.5);
}

// 2-D distance to the body outline (top corners radius r_top, bottom ones r_bottom).
float dm_outline(DmModel m, vec2 p) {
  vec2 c = p - dm_outline_centre(m);
#ifdef DM_STRAIGHT
  return dm_straight_rect(c, dm_outline_half(m));
#else
  return dm_rounded_rect(c, dm_outline_half(m), c.y < 0.0 ? m.r_top : m.r_bottom);
#endif
}

// 2-D distance to the screen opening (shrunk by its inset).
float dm_opening(DmModel m, vec2 p) {
#ifdef DM_STRAIGHT
  return dm_straight_rect(p, m.half_open) + m.open_inset;
#else
  return dm_rounded_rect(p, m.half_open, m.open_radius) + m.open_inset;
#endif
}

float dm_body_half_width(DmModel m) { return dm_outline_half(m).x; }
float dm_hinge_y(DmModel m) { return m.half_open.y + m.bezel.w; }

// A point in the laptop base's hinged frame: (x, along its depth, across its thickness).
vec3 dm_base_frame(DmModel m, vec3 p) {
  vec3 q = p - vec3(0.0, dm_hinge_y(m), -m.thickness * 0.5);
  float c = cos(m.theta), s = sin(m.theta);
  return vec3(q.x, q.y * c + q.z * s, -q.y * s + q.z * c);
}
vec3 dm_base_dir(DmModel m, vec3 d) {
  float c = cos(m.theta), s = sin(m.theta);
  return vec3(d.x, d.y * c + d.z * s, -d.y * s + d.z * c);
}

const vec3 kNotchCentre = vec3(0.0, 1.3093, 0.0);
const vec3 kNotchRadii = vec3(0.14, 0.0372, 0.0112);
const float kWedgeSlope = 0.00423076935;

float dm_body(DmModel m, vec3 p) {
  float T = m.thickness;
  float rho = min(0.3 * T, 0.0021);
  float d2 = dm_outline(m, p.xy) + rho;
  float dz = abs(p.z + T * 0.5) - (T * 0.5 - rho);
  float body = length(max(vec2(d2, dz), 0.0)) + min(max(d2, dz), 0.0) - rho;
  float recess = max(dm_opening(m, p.xy), -(p.z + 0.55 * T));
  return max(body, -recess);
}

float dm_base(DmModel m, vec3 p) {
  vec3 b = dm_base_frame(m, p);
  float W = dm_body_half_width(m);
  float d = dm_round_box(b - vec3(0.0, 0.6593, -0.0223), vec3(W, 0.65, 0.0223), 0.0042);
  d = max(d, (kWedgeSlope * (b.y - 0.0093) - 0.0446) - b.z);
  vec3 q = b - kNotchCentre;
  float k0 = length(q / kNotchRadii);
  float k1 = length(q / (kNotchRadii * kNotchRadii));
  float notch = k1 > 0.0 ? k0 * (k0 - 1.0) / k1 : -kNotchRadii.z;
  return max(d, -notch);
}

float dm_stand(DmModel m, vec3 p) {
  float T = m.thickness;
  float y0 = dm_hinge_y(m);
  float neck = dm_round_box(p - vec3(0.0, y0 + 0.0785, -T * 0.5 - 0.01095),
                            vec3(0.2508, 0.0943, 0.00675), 0.0042);
  vec3 f = p - vec3(0.0, y0 + 0.1998, -T * 0.5 - 0.0975);
  float d2 = dm_superellipse_rect(f.xz, vec2(0.404179215, 0.0456792042), 0.0518207923);
  float dy = abs(f.y) - 0.0228;
  float foot = length(max(vec2(d2, dy), 0.0)) + min(max(d2, dy), 0.0);
  return min(neck, foot);
}

// The part distances: x body, y base or stand (large when the kind has none, or in a program of
// the body alone).
vec2 dm_parts(DmModel m, vec3 p) {
  float extra = 1e9;
#ifndef DM_BODY_ALONE
  if (m.kind == 1) extra = dm_base(m, p);
  else if (m.kind == 3) extra = dm_stand(m, p);
#endif
  return vec2(dm_body(m, p), extra);
}

float dm_model(DmModel m, vec3 p) {
  vec2 d = dm_parts(m, p);
  return min(d.x, d.y);
}

// The model's bounding box (min in xyz of the first, max of the second).
void dm_bounds(DmModel m, out vec3 lo, out vec3 hi) {
  vec2 c = dm_outline_centre(m), h = dm_outline_half(m);
  float T = m.thickness;
  lo = vec3(c - h, -T);
  hi = vec3(c + h, 0.0);
  if (m.kind == 1) {
    float W = dm_body_half_width(m);
    float cs = cos(m.theta), sn = sin(m.theta);
    for (int i = 0; i < 4; ++i) {
      float along = (i & 1) == 0 ? 0.0093 : 1.3093;
      float across = (i & 2) == 0 ? -0.0446 : 0.0;
      float y = dm_hinge_y(m) + along * cs - across * sn;
      float z = -T * 0.5 + along * sn + across * cs;
      lo = min(lo, vec3(-W, y, z));
      hi = max(hi, vec3(W, y, z));
    }
  } else if (m.kind == 3) {
    float y0 = dm_hinge_y(m);
    lo = min(lo, vec3(-0.404179215, y0, -T * 0.5 - 0.0975 - 0.0456792042));
    hi = max(hi, vec3(0.404179215, y0 + 0.1998 + 0.0228, 0.0));
  }
  lo -= 0.002;
  hi += 0.002;
}

// Slab test: entry and exit distances (entry > exit: a miss).
vec2 dm_box_hit(vec3 o, vec3 d, vec3 lo, vec3 hi) {
  vec3 inv = 1.0 / d;
  vec3 t0 = (lo - o) * inv;
  vec3 t1 = (hi - o) * inv;
  vec3 tmin = min(t0, t1), tmax = max(t0, t1);
  return vec2(max(max(tmin.x, tmin.y), tmin.z), min(min(tmax.x, tmax.y), tmax.z));
}

vec3 dm_normal(DmModel m, vec3 p) {
  const float e = 0.0006;
  vec3 k1 = vec3(1.0, -1.0, -1.0), k2 = vec3(-1.0, -1.0, 1.0);
  vec3 k3 = vec3(-1.0, 1.0, -1.0), k4 = vec3(1.0, 1.0, 1.0);
  vec3 n = k1 * dm_model(m, p + k1 * e) + k2 * dm_model(m, p + k2 * e) +
           k3 * dm_model(m, p + k3 * e) + k4 * dm_model(m, p + k4 * e);
  float l = length(n);
  return l > 0.0 ? n / l : vec3(0.0, 0.0, 1.0);
}

// The camera's three plane rotations applied to a camera-space vector (c0, c1, c2).
vec3 dm_rotate(vec3 c, vec3 ang) {
  float ca = cos(ang.x), sa = sin(ang.x);
  float cb = cos(ang.y), sb = sin(ang.y);
  float cg = cos(ang.z), sg = sin(ang.z);
  float c0 = c.x * ca + c.y * sa;
  float c1 = -c.x * sa + c.y * ca;
  float c1b = c1 * cb + c.z * sb;
  float c2 = -c1 * sb + c.z * cb;
  return vec3(c2 * cg + c0 * sg, c0 * cg - c2 * sg, c1b);
}

float dm_area(float d, float fp) { return dm_sat(0.5 - d / fp); }
float dm_edge(float d, float fp) { return dm_sat(0.5 - (abs(d + fp) - 0.55 * fp) / fp); }

// The lid's front face at p, seen from in front: the black bezel with the camera, the band of the
// body's colour along the outline and its bright line; `highlight` how much of the specular
// highlight it takes.
vec3 dm_front(DmModel m, vec3 p, float fp, bool dark, vec3 main_c, out float highlight) {
  float d = dm_outline(m, p.xy);
  vec3 bezel = dark ? vec3(0.043, 0.047, 0.055) : vec3(0.031, 0.034, 0.04);
  float top = m.bezel.y - 0.0053;
  if (m.kind == 2) {
    float big = max(m.half_open.x, m.half_open.y);
    vec2 cam = m.half_open.y >= m.half_open.x ? vec2(0.0, -big - top * 0.5)
                                              : vec2(-big - (m.bezel.x - 0.0053) * 0.5, 0.0);
    vec3 cam_c = dark ? vec3(0.043, 0.055, 0.078) : vec3(0.055, 0.068, 0.093);
    bezel += cam_c * dm_area(length(p.xy - cam) - 0.003, fp);
  } else {
    vec2 cam = vec2(0.0, -m.half_open.y - top * 0.5);
    vec3 cam_c = dark ? vec3(0.077, 0.086, 0.106) : vec3(0.089, 0.099, 0.121);
    bezel += cam_c * dm_area(length(p.xy - cam) - 0.2 * top, fp);
  }
  float band = dm_sat(0.5 + (d + 0.0053) / fp);
  float line = dm_edge(d, fp);
  vec3 front = mix(bezel, main_c, band);
  front = mix(front, dark ? vec3(0.2856, 0.29456, 0.31136) : vec3(0.896, 0.90272, 0.90944), line);
  highlight = max(band, line);
  return front;
}

vec3 dm_main_colour(bool dark) { return dark ? vec3(0.255, 0.263, 0.278) : vec3(0.8, 0.806, 0.812); }

vec3 dm_shade(DmModel m, vec3 p, vec3 N, float fp, bool dark, float n_diffuse, out float highlight) {
  vec3 main_c = dm_main_colour(dark);
  vec3 shade_c = dark ? vec3(0.153, 0.161, 0.176) : vec3(0.6, 0.61, 0.622);
  highlight = 1.0;
#ifndef DM_BODY_ALONE
  vec2 parts = dm_parts(m, p);
  if (parts.y < parts.x && m.kind == 1) {
    vec3 b = dm_base_frame(m, p);
    if (b.y > 1.303) {
      float w = 0.8 * dm_smoothstep(0.0, 1.0, max((dm_sat(-25.575449 * b.z) - 0.35) * 1.53846157, 0.0));
      return mix(main_c, shade_c, w);
    }
    if (b.z < -0.01115) return shade_c;
    vec3 col = main_c;
    float W = dm_body_half_width(m);
    float dk = dm_rounded_rect(b.xy - vec2(0.0, 0.4383), vec2(min(0.75 * W, 0.299), 0.299), 0.026);
    col = mix(col, dark ? vec3(0.1326, 0.13676, 0.14456) : vec3(0.416, 0.41912, 0.42224), dm_area(dk, fp));
    col = mix(col, dark ? vec3(0.2703, 0.27878, 0.29468) : vec3(0.848, 0.85436, 0.86072), dm_edge(dk, fp));
    float dt = dm_rounded_rect(b.xy - vec2(0.0, 0.9973), vec2(min(0.26 * W, 0.182), 0.182), 0.0195);
    col = mix(col, dark ? vec3(0.2244, 0.23144, 0.24464) : vec3(0.704, 0.70928, 0.71456), dm_area(dt, fp));
    col = mix(col, dark ? vec3(0.2652, 0.27352, 0.28912) : vec3(0.832, 0.83824, 0.84448), dm_edge(dt, fp));
    return col;
  }
  if (parts.y < parts.x && m.kind == 3) {
    float h = p.y - dm_hinge_y(m);
    return mix(main_c, shade_c, 0.15 + 0.45 * dm_sat(4.49236298 * h));
  }
#endif
  // The body: shaded by how much it faces the viewer, with the front detail on front faces.
  vec3 col = mix(shade_c, main_c, dm_sat(0.8 * N.z + 0.5));
  float ff = p.z < -m.thickness * 0.25 ? 0.0 : dm_smoothstep(0.3, 0.8, N.z);
  if (ff > 0.0) {
    float front_highlight;
    vec3 front = dm_front(m, p, fp, dark, main_c, front_highlight);
    col = mix(col, front, ff);
    highlight = mix(1.0, front_highlight, ff);
  }
  return col;
}

// The exact hit of a ray with the laptop base's solid (box cut by the wedge, minus the notch);
// a negative result is a miss.
float dm_base_exact(DmModel m, vec3 o, vec3 d) {
  vec3 bo = dm_base_frame(m, o);
  vec3 bd = dm_base_dir(m, d);
  float W = dm_body_half_width(m);
  vec2 t = dm_box_hit(bo, bd, vec3(-W, 0.0093, -0.0446), vec3(W, 1.3093, 0.0));
  // Keep the side above the wedge plane: g(t) = g0 + g1 t >= 0.
  float g0 = bo.z - kWedgeSlope * (bo.y - 0.0093) + 0.0446;
  float g1 = bd.z - kWedgeSlope * bd.y;
  if (abs(g1) < 1e-9) {
    if (g0 < 0.0) return -1.0;
  } else {
    float ts = -g0 / g1;
    if (g1 > 0.0) t.x = max(t.x, ts);
    else t.y = min(t.y, ts);
  }
  if (t.x > t.y || t.y < 0.0) return -1.0;
  float hit = max(t.x, 0.0);
  vec3 q = (bo + bd * hit - kNotchCentre) / kNotchRadii;
  if (dot(q, q) < 1.0) {
    // Inside the notch: leave through the ellipsoid's far side.
    vec3 oc = (bo - kNotchCentre) / kNotchRadii;
    vec3 dc = bd / kNotchRadii;
    float A = dot(dc, dc), B = dot(oc, dc), C = dot(oc, oc) - 1.0;
    float disc = B * B - A * C;
    if (disc < 0.0 || A <= 0.0) return -1.0;
    float far_t = (-B + sqrt(disc)) / A;
    if (far_t < t.x || far_t > t.y) return -1.0;
    hit = max(far_t, 0.0);
  }
  return hit;
}

vec4 device_model_layer(vec2 px, vec4 src, float radius_px, vec4 color, vec4 fx, vec4 src_prev,
                        vec4 dst_prev, vec4 mb) {
  DmModel m;
  m.half_open = mb.xy;
  m.bezel = src_prev;
  m.thickness = fx.w;
  m.r_top = radius_px;
  m.r_bottom = color.z;
  m.theta = dst_prev.x;
  m.open_radius = dst_prev.y;
  m.open_inset = dst_prev.z;
  m.kind = abs(color.x - 1.0) <= 0.5 ? 1 : (abs(color.x - 2.0) <= 0.5 ? 2 : (abs(color.x - 3.0) <= 0.5 ? 3 : 0));
  bool dark = color.y > 0.5;
  float f = src.z;
  float k = max(src.w, 1e-6);
  vec3 ang = fx.xyz;

  // Camera ray in model units.
  vec2 q = px + src.xy;
  vec3 dir = normalize(dm_rotate(normalize(vec3(q.y, -f, q.x)), ang));
  vec3 o = dm_rotate(vec3(-mb.w, f, -mb.z), ang) / k;
  float fpu = 1.0 / max(length(vec3(q, f)), 1e-6);
  if (dir.z < -0.00001 && length(vec3(o.x, min(o.y, 0.0), o.z)) < 9.6) {
    float t_hit = -o.z / dir.z;
    vec3 h = o + dir * t_hit;
    float hd = dot(h, dir);
    float disc = hd * hd - dot(h, h) + 92.16;
    float back = hd + sqrt(max(disc, 0.0));
    if (back > 0.0 && t_hit > 0.0) {
      o = h - dir * back;
      fpu *= t_hit / back;
    }
  }
  float depth_scale = (o.z / max(cos(ang.x) * cos(ang.y), 0.001)) * 1.536 /
                      max(3.2 * min(mb.x, mb.y), 0.0001);
  vec3 L = normalize(dm_rotate(vec3(0.699, 0.5792, -0.4194), ang));

#if defined(LAYER_FAMILY) && LAYER_FAMILY == 39
  // Drawn only where the ray meets the lid's flat front face from in front, inside its outline and
  // clear of its rounded edge, of the opening and of the parts behind it (body_face_pixels): there
  // the whole program hits the plane, finds its normal facing the viewer and shades the front
  // face, without a step of the trace.
  float t_face = -o.z / dir.z;
  vec3 p_face = o + dir * t_face;
  float face_highlight;
  vec3 face = dm_front(m, p_face, max(fpu * t_face, 1e-7), dark, dm_main_colour(dark), face_highlight);
  float n_face = dm_sat(L.z);
  float n2_face = n_face * n_face;
  vec3 rgb_face = face * (0.75 * n_face + 0.36) + 0.11 * face_highlight * n2_face * n2_face;
  float alpha_face = color.w * (1.0 - dm_smoothstep(0.9 * depth_scale, depth_scale, p_face.z));
  return vec4(rgb_face * alpha_face, alpha_face);
#endif

  vec3 lo, hi;
  dm_bounds(m, lo, hi);
  float softness = dst_prev.w;
  // The body's and the shadow's own programs leave the other's code out.
#if defined(LAYER_FAMILY) && LAYER_FAMILY == 25
  const bool shadow = false;
#elif defined(LAYER_FAMILY) && LAYER_FAMILY == 26
  const bool shadow = true;
#else
  bool shadow = softness > 0.0;
#endif
  if (shadow) {
    lo -= 2.0 * softness / k;
    hi += 2.0 * softness / k;
  }
  vec2 box = dm_box_hit(o, dir, lo, hi);
  if (box.x > box.y || box.y < 0.0) return vec4(0.0);

  // The plane of the screen: the opening is transparent, the outline a hit.
  bool plane_hit = false;
  float t_plane = 0.0;
  if (dir.z < 0.0 && o.z > 0.0) {
    t_plane = -o.z / dir.z;
    vec2 pp = (o + dir * t_plane).xy;
    if (!shadow && dm_opening(m, pp) < 0.0) return vec4(0.0);
    plane_hit = dm_outline(m, pp) < 0.0;
  }

  if (shadow) {
    if (plane_hit) return vec4(0.0, 0.0, 0.0, color.w);
    if (m.kind == 1) {
      float th = dm_base_exact(m, o, dir);
      if (th >= 0.0) {
        float z = (o + dir * th).z;
        return vec4(0.0, 0.0, 0.0, color.w * (1.0 - dm_smoothstep(0.9 * depth_scale, depth_scale, z)));
      }
    }
    float t = max(box.x, 0.0);
    float best = 1e9;
    float best_z = 0.0;
    for (int i = 0; i < 96; ++i) {
      float fp = max(fpu * t, 1e-7);
      vec3 p = o + dir * t;
      float d = dm_model(m, p);
      float ratio = d / fp;
      if (ratio < best) {
        best = ratio;
        best_z = p.z;
      }
      if (d < 0.08 * fp) {
        best = 0.0;
        break;
      }
      t += max(0.25 * fp, d);
      if (t > box.y) break;
    }
    float a = (1.0 - dm_smoothstep(0.0, softness, best)) * color.w;
    a *= 1.0 - dm_smoothstep(0.9 * depth_scale, depth_scale, best_z);
    return vec4(0.0, 0.0, 0.0, a);
  }

  // Sphere tracing from the box entry.
  vec3 p;
  bool hit = false;
  float coverage = 0.0;
  float t_at = 0.0;
  if (plane_hit) {
    hit = true;
    t_at = t_plane;
    p = o + dir * t_plane;
  } else {
    // Traced only along the ray's spans through the boxes of its parts (the body's slab and the
    // base or stand), grown by the farthest pixel's footprint: a step anywhere else is more than a
    // pixel from the model and sees nothing of it. A ray above a laptop's lid no longer walks down
    // the whole box that holds its base.
    float grow = 0.002 + 2.0 * fpu * max(box.y, 0.0);
    vec2 c = dm_outline_centre(m), h = dm_outline_half(m);
    vec2 span = dm_box_hit(o, dir, vec3(c - h, -m.thickness) - grow, vec3(c + h, 0.0) + grow);
    vec2 next = vec2(1.0, 0.0);  // none
#ifndef DM_BODY_ALONE
    if (m.kind == 1) {
      float W = dm_body_half_width(m);
      next = dm_box_hit(dm_base_frame(m, o), dm_base_dir(m, dir), vec3(-W, 0.0093, -0.0446) - grow,
                        vec3(W, 1.3093, 0.0) + grow);
    } else if (m.kind == 3) {
      float y0 = dm_hinge_y(m), T = m.thickness;
      next = dm_box_hit(o, dir, vec3(-0.404179215, y0 - 0.0158, -T * 0.5 - 0.0975 - 0.0456792042) - grow,
                        vec3(0.404179215, y0 + 0.2226, -T * 0.5) + grow);
    }
#endif
    span = vec2(max(span.x, max(box.x, 0.0)), min(span.y, box.y));
    next = vec2(max(next.x, max(box.x, 0.0)), min(next.y, box.y));
    if (next.x <= next.y && (span.x > span.y || next.x < span.x)) {
      vec2 first = next;
      next = span;
      span = first;
    }
    float t = span.x;
    float best = 1e9;
    float best_t = t;
    for (int i = 0; i < 80; ++i) {
      if (span.x > span.y) break;  // the ray meets no part's box
      float fp = max(fpu * t, 1e-7);
      float d = dm_model(m, o + dir * t);
      if (d < 0.08 * fp) {
        hit = true;
        best_t = t;
        break;
      }
      if (d / fp < best) {
        best = d / fp;
        best_t = t;
      }
      t += max(0.25 * fp, d);
      if (t > span.y) {
        if (!(next.x <= next.y) || next.y <= span.y) break;
        t = max(t, next.x);
        span.y = next.y;
        next = vec2(1.0, 0.0);
      }
    }
    if (!hit && best >= 1.0) return vec4(0.0);
    t_at = best_t;
    p = o + dir * best_t;
    coverage = hit ? 1.0 : dm_sat(1.0 - best);
  }
  if (hit) coverage = 1.0;

  float fp = max(fpu * t_at, 1e-7);
  vec3 N = dm_normal(m, p);
  if (plane_hit && dm_parts(m, p).x > 0.001) N = vec3(0.0, 0.0, 1.0);
  float n = dm_sat(dot(N, L));
  float highlight;
  vec3 albedo = dm_shade(m, p, N, fp, dark, n, highlight);
  float n2 = n * n;
  vec3 rgb = albedo * (0.75 * n + 0.36) + 0.11 * highlight * n2 * n2;
  float alpha = coverage * color.w * (1.0 - dm_smoothstep(0.9 * depth_scale, depth_scale, p.z));
  return vec4(rgb * alpha, alpha);
}
