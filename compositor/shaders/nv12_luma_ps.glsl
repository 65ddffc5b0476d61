#version 450
// ITU-R BT.709 luma in limited range, into the R8 luma plane of an NV12 target. The pass is as
// large as its source, so each pixel reads its own texel: a fetch, not a filtered sample (the
// software rasteriser pays for a bilinear filter even where its weights are 0).

layout(binding = 0) uniform sampler2D rgbTex;
layout(location = 0) in vec2 uv;
layout(location = 0) out float luma;

void main() {
  vec3 c = texelFetch(rgbTex, ivec2(gl_FragCoord.xy), 0).rgb;
  luma = (219.0 * dot(c, vec3(0.2126, 0.7152, 0.0722)) + 16.0) * 0.00392156886;
}
