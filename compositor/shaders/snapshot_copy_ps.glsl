#version 450
// One texel of the snapshot's level 0: the canvas texel under it, unfiltered (an exact copy). The
// viewport may cover only part of the level; the position comes from gl_FragCoord.

layout(binding = 0) uniform sampler2D canvasTex;
layout(location = 0) out vec4 result;

void main() {
  result = texelFetch(canvasTex, ivec2(gl_FragCoord.xy), 0);
}
