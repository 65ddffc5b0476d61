#version 450
// 49-tap normalised gaussian along one direction. fx.x: sigma in taps; fx.y: the step between
// taps in texture coordinates; fx.zw: the direction.

#include "layer_block.inc"
layout(binding = 0) uniform sampler2D rgbTex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 result;

void main() {
  float sigma = max(fx.x, 0.001);
  vec2 step = fx.y * fx.zw;
  vec4 sum = vec4(0.0);
  float weights = 0.0;
  for (int k = -24; k <= 24; ++k) {
    float w = exp(-float(k * k) / (2.0 * sigma * sigma));
    sum += w * texture(rgbTex, uv + float(k) * step);
    weights += w;
  }
  result = sum / weights;
}
