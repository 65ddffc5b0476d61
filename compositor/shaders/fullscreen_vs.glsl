#version 450
// One triangle that covers the whole target: uv (0,0), (2,0), (0,2) from the vertex index; the
// visible part maps uv 0..1 across the target, y down. Drawn as 3 vertices with no buffers.

out gl_PerVertex {
  vec4 gl_Position;
};
layout(location = 0) out vec2 uv;

void main() {
  int k = gl_VertexID;
  uv = vec2(float(2 * (k & 1)), float(k & 2));
  gl_Position = vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
}
