#version 450
// Dual-filter downsample: the centre four times and four diagonal taps half an offset away.
// fx.xy: one source texel in texture coordinates; fx.z: the pass offset.

#include "layer_block.inc"
layout(binding = 0) uniform sampler2D rgbTex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 result;

void main() {
  vec2 h = fx.xy * fx.z;
  vec4 sum = 4.0 * texture(rgbTex, uv);
  sum += texture(rgbTex, uv - h * 0.5);
  sum += texture(rgbTex, uv + h * 0.5);
  sum += texture(rgbTex, uv + vec2(h.x, -h.y) * 0.5);
  sum += texture(rgbTex, uv + vec2(-h.x, h.y) * 0.5);
  result = sum / 8.0;
}
