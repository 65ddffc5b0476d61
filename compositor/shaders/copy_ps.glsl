#version 450
// Plain copy of slot 0, sampled through the linear clamp sampler (a bilinear scale when the
// target's size differs).

layout(binding = 0) uniform sampler2D rgbTex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 result;

void main() {
  result = texture(rgbTex, uv);
}
