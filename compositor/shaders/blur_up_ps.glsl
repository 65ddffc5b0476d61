#version 450
// Dual-filter upsample: four taps a whole offset away along the axes and four diagonal taps half
// an offset away, weighted twice.

#include "layer_block.inc"
layout(binding = 0) uniform sampler2D rgbTex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 result;

void main() {
  vec2 h = fx.xy * fx.z;
  vec4 sum = texture(rgbTex, uv + vec2(-h.x, 0.0));
  sum += texture(rgbTex, uv + vec2(h.x, 0.0));
  sum += texture(rgbTex, uv + vec2(0.0, h.y));
  sum += texture(rgbTex, uv + vec2(0.0, -h.y));
  sum += 2.0 * texture(rgbTex, uv + vec2(-h.x, h.y) * 0.5);
  sum += 2.0 * texture(rgbTex, uv + vec2(h.x, h.y) * 0.5);
  sum += 2.0 * texture(rgbTex, uv + vec2(h.x, -h.y) * 0.5);
  sum += 2.0 * texture(rgbTex, uv - h * 0.5);
  result = sum * 0.0833333358;
}
