#version 450
// BT.709 limited-range Cb and Cr, into the R8G8 chroma plane of an NV12 target. The pass renders
// at half width and height, so each pixel centre sits on the shared corner of a 2 x 2 block of
// source pixels and the linear sampler returns the block's average.

layout(binding = 0) uniform sampler2D rgbTex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec2 chroma;

void main() {
  vec3 c = texture(rgbTex, uv).rgb;
  float y = dot(c, vec3(0.2126, 0.7152, 0.0722));  // full range, not the scaled luma
  float cb = ((c.b - y) * 120.715675 + 128.0) / 255.0;  // 224 / (2 (1 - 0.0722))
  float cr = ((c.r - y) * 142.24028 + 128.0) / 255.0;   // 224 / (2 (1 - 0.2126))
  chroma = vec2(cb, cr);
}
