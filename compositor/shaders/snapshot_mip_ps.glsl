#version 450
// One texel of a snapshot level, drawn from the level above it (the one-level view in slot 0): the
// bilinear sample at the texel centre's normalised position, as a linear blit of the whole level
// would take it. The viewport may cover only part of the level; the position comes from
// gl_FragCoord, so a texel gets the same value whichever part is drawn.

layout(binding = 0) uniform sampler2D upper;
layout(location = 0) out vec4 result;

void main() {
  vec2 size = max(floor(vec2(textureSize(upper, 0)) * 0.5), vec2(1.0));
  result = textureLod(upper, gl_FragCoord.xy / size, 0.0);
}
