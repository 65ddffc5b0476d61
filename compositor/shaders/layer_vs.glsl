#version 450
// The quad of one Layer as a 4-vertex triangle strip from the vertex index: corners (0,0),
// (1,0), (0,1), (1,1) of `dst` on the canvas (fractions, y down), with the texture coordinate
// over `src`, the position inside the quad in pixels and the canvas position.

#include "layer_block.inc"

out gl_PerVertex {
  vec4 gl_Position;
};
layout(location = 0) out vec2 uv;
layout(location = 1) out vec2 px;
layout(location = 2) out vec2 canvas;

void main() {
  float a = float(gl_VertexID & 1);
  float b = float((gl_VertexID >> 1) & 1);
  canvas = vec2(dst.x + a * dst.z, dst.y + b * dst.w);
  gl_Position = vec4(2.0 * canvas.x - 1.0, 1.0 - 2.0 * canvas.y, 0.0, 1.0);
  uv = vec2(src.x + a * (src.z - src.x), src.y + b * (src.w - src.y));
  px = vec2(a * quad_px.x, b * quad_px.y);
}
