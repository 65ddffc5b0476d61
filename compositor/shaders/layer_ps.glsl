#version 450
// The layer pixel shader: one branch per `mode`, each returning premultiplied RGBA (blended
// premultiplied over by the canvas). This file holds the interface every branch shares and the
// plain branches; the drawing modules add their branches to the dispatch in main().

layout(std140, binding = 0) uniform Layer {
  vec4 dst;
  vec4 src;
  vec2 quad_px;
  float radius_px;
  float mode;
  vec4 color;
  vec4 fx;
  vec4 src_prev;
  vec4 dst_prev;
  vec4 mb;
  vec4 trail_a;
  vec4 trail_b;
  vec4 trail_mb;
};

// One linear clamp sampler serves every slot.
layout(binding = 0) uniform sampler2D texY;     // luma plane of an NV12 frame (R8)
layout(binding = 1) uniform sampler2D texUV;    // chroma plane of that frame (R8G8)
layout(binding = 2) uniform sampler2D texImg;   // image, text, sprite or canvas-sized layer
layout(binding = 3) uniform sampler2D texMask;  // webcam person mask (R8)
layout(binding = 4) uniform sampler2D texSdf;   // cursor sprite distance field
layout(binding = 5) uniform sampler2D texDof;   // mip-mapped half-size screen copy

layout(location = 0) in vec2 uv;
layout(location = 1) in vec2 px;
layout(location = 2) in vec2 canvas;
layout(location = 0) out vec4 result;

// BT.709 limited range to RGB.
vec3 nv12_sample(vec2 c) {
  float y = 255.0 * texture(texY, c).r - 16.0;
  vec2 uv8 = 255.0 * texture(texUV, c).rg - 128.0;
  return vec3(clamp(y / 219.0 + 0.00703035761 * uv8.y, 0.0, 1.0),
              clamp(y / 219.0 - 0.000836160732 * uv8.x - 0.00208973233 * uv8.y, 0.0, 1.0),
              clamp(y / 219.0 + 0.00828392897 * uv8.x, 0.0, 1.0));
}

void main() {
  if (mode > 6.5 && mode <= 7.5) {
    // Plain texture, straight alpha, times the layer opacity.
    vec4 t = texture(texImg, uv);
    float a = t.a * color.w;
    result = vec4(t.rgb * a, a);
  } else if (mode < 0.5) {
    // Video frame.
    result = vec4(nv12_sample(uv) * color.w, color.w);
  } else {
    // Solid colour.
    result = vec4(color.rgb * color.w, color.w);
  }
}
