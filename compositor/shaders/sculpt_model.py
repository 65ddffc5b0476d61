#!/usr/bin/env python3
"""Writes sculpt_model.inc, the constant model table of the sculpted cursor (897 rows of vec4).

Run from anywhere: python3 compositor/shaders/sculpt_model.py. The output is committed; the build
only expands and embeds it. Integer rows hold their integer as an exact float (all below 2^24).

Row groups (y down in the cursor frame, y up in model units):
    0-43     22 boxes over the glass meshes (min xyz + first triangle, max xyz + count)
    44-687   161 triangle slots: A + flag word, B-A + red tint, C-A + green tint, normal + blue
    688-719  pixel-art colour rows (.y fill, .z outline, .w highlight bits); .x of 688-692 extras
    720-722  .xy extra sample offsets;       720-786 .zw glass core polygons (25 + 42 vertices)
    787-829  .zw glass edge outlines (9 + 34); 723-754 .x voxel rows; 755-782 .xy arrow + palms
    830-858  pixel rectangles; 859-860 pixel grid bounds; 861-869 hand radii; 870-896 hand segments
"""
import math
import os

ROWS = 897
table = [[0.0, 0.0, 0.0, 0.0] for _ in range(ROWS)]


def sub(a, b): return [a[i] - b[i] for i in range(len(a))]
def cross(a, b): return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
def norm(a):
    l = math.sqrt(sum(x * x for x in a))
    return [x / l for x in a]


def area2(poly):
    return sum(poly[i][0] * poly[(i + 1) % len(poly)][1] - poly[(i + 1) % len(poly)][0] * poly[i][1]
               for i in range(len(poly)))


def inset(poly, d):
    """Moves every edge of a polygon inwards by d (miter joins)."""
    n = len(poly)
    s = 1.0 if area2(poly) > 0 else -1.0  # inward normal side
    out = []
    for i in range(n):
        p0, p1, p2 = poly[i - 1], poly[i], poly[(i + 1) % n]
        e0 = norm(sub(p1, p0)); e1 = norm(sub(p2, p1))
        n0 = [-e0[1] * s, e0[0] * s]; n1 = [-e1[1] * s, e1[0] * s]
        m = norm([n0[0] + n1[0], n0[1] + n1[1]])
        k = d / max(m[0] * n0[0] + m[1] * n0[1], 0.3)
        out.append([p1[0] + m[0] * k, p1[1] + m[1] * k])
    return out


def triangulate(poly):
    """Ear clipping; returns index triples."""
    idx = list(range(len(poly)))
    s = 1.0 if area2(poly) > 0 else -1.0
    tris = []
    def inside(p, a, b, c):
        def side(u, v, w): return (v[0] - u[0]) * (w[1] - u[1]) - (v[1] - u[1]) * (w[0] - u[0])
        return side(a, b, p) * s > 0 and side(b, c, p) * s > 0 and side(c, a, p) * s > 0
    guard = 0
    while len(idx) > 3:
        guard += 1
        assert guard < 1000, "polygon cannot be triangulated"
        for k in range(len(idx)):
            i0, i1, i2 = idx[k - 1], idx[k], idx[(k + 1) % len(idx)]
            a, b, c = poly[i0], poly[i1], poly[i2]
            if ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) * s <= 0:
                continue
            if any(inside(poly[j], a, b, c) for j in idx if j not in (i0, i1, i2)):
                continue
            tris.append((i0, i1, i2))
            idx.pop(k)
            break
    tris.append(tuple(idx))
    return tris


def resample(poly, count):
    """The closed polygon with extra points on its longest edges, `count` vertices in all."""
    pts = [list(p) for p in poly]
    while len(pts) < count:
        best = max(range(len(pts)), key=lambda i: math.dist(pts[i], pts[(i + 1) % len(pts)]))
        a, b = pts[best], pts[(best + 1) % len(pts)]
        pts.insert(best + 1, [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2])
    return pts


# ---- Glass meshes (cursor frame: x right, y down, z toward the viewer) --------------------------
GLASS = {
    # outline, top height, thickness T of the layer (base plane z = -T)
    "arrow": ([[0.0, 0.0], [0.0, 0.78], [0.17, 0.64], [0.33, 0.92], [0.45, 0.86], [0.29, 0.6],
               [0.52, 0.58]], 0.115951, 0.042945),
    "pointer": ([[-0.06, 0.0], [0.0, -0.05], [0.06, 0.0], [0.06, 0.33], [0.18, 0.31], [0.21, 0.36],
                 [0.31, 0.36], [0.33, 0.41], [0.42, 0.43], [0.45, 0.52], [0.42, 0.76], [0.32, 0.88],
                 [0.0, 0.88], [-0.10, 0.74], [-0.24, 0.52], [-0.18, 0.44], [-0.06, 0.52]],
                0.0822, 0.043263),
}
triangles = []  # (A, B, C, flag, tint)


def add_tri(a, b, c, underside, outline_edges, tint, outward):
    n = norm(cross(sub(b, a), sub(c, a)))
    if sum(n[i] * outward[i] for i in range(3)) < 0:
        b, c = c, b
        outline_edges = {"BC": outline_edges["BC"], "CA": outline_edges["AB"], "AB": outline_edges["CA"]}
        n = [-x for x in n]
    bits = (1 if outline_edges["BC"] else 0) | (2 if outline_edges["CA"] else 0) | (4 if outline_edges["AB"] else 0)
    triangles.append((a, b, c, float(bits * 2 + (1 if underside else 0)), tint, n))


def build_glass(outline, top, T):
    first = len(triangles)
    inner = inset(outline, 0.03)
    shoulder = top * 0.55
    cx = sum(p[0] for p in outline) / len(outline); cy = sum(p[1] for p in outline) / len(outline)
    # The opaque core: the outline shrunk towards its centre, clear glass all around it.
    core = [[cx + 0.55 * (p[0] - cx), cy + 0.55 * (p[1] - cy)] for p in outline]
    # Top cap (outline edges on the polygon's boundary only).
    n = len(inner)
    def edge_on_ring(i, j): return (j - i) % n in (1, n - 1)
    for (i, j, k) in triangulate(inner):
        a, b, c = [inner[i] + [top], inner[j] + [top], inner[k] + [top]]
        add_tri(a, b, c, False, {"AB": edge_on_ring(i, j), "BC": edge_on_ring(j, k), "CA": edge_on_ring(k, i)},
                (0.02, 0.035, 0.07), [0, 0, 1])
    for i in range(n):
        j = (i + 1) % n
        o0, o1, i0, i1 = outline[i], outline[j], inner[i], inner[j]
        mid = [(o0[0] + o1[0]) / 2 - cx, (o0[1] + o1[1]) / 2 - cy]
        shade = 0.02 + 0.03 * (i % 3)
        # Bevel from the shoulder up to the cap.
        add_tri(o0 + [shoulder], o1 + [shoulder], i1 + [top], False, {"AB": True, "BC": False, "CA": False},
                (0.03, shade, 0.09), mid + [0.6])
        add_tri(o0 + [shoulder], i1 + [top], i0 + [top], False, {"AB": False, "BC": True, "CA": True},
                (0.03, shade, 0.09), mid + [0.6])
        # Wall from the base plane up to the shoulder.
        add_tri(o0 + [-T], o1 + [-T], o1 + [shoulder], False, {"AB": True, "BC": True, "CA": False},
                (0.05, 0.02, shade), mid + [0.0])
        add_tri(o0 + [-T], o1 + [shoulder], o0 + [shoulder], False, {"AB": False, "BC": True, "CA": True},
                (0.05, 0.02, shade), mid + [0.0])
    # Underside: the top of the opaque core, just below z = 0.
    for (i, j, k) in triangulate(core):
        add_tri(core[i] + [-0.0005], core[j] + [-0.0005], core[k] + [-0.0005], True,
                {"AB": False, "BC": False, "CA": False}, (0.0, 0.0, 0.0), [0, 0, -1])
    return first, len(triangles) - first, core


def boxes_over(first, count, nboxes):
    ids = sorted(range(first, first + count),
                 key=lambda t: (sum(triangles[t][i][1] for i in range(3)), sum(triangles[t][i][0] for i in range(3))))
    # Reorder this shape's triangles so that each box covers a contiguous run.
    triangles[first:first + count] = [triangles[t] for t in ids]
    out = []
    per = [count // nboxes + (1 if b < count % nboxes else 0) for b in range(nboxes)]
    at = first
    for c in per:
        pts = [p for t in triangles[at:at + c] for p in t[:3]]
        lo = [min(p[i] for p in pts) - 0.001 for i in range(3)]
        hi = [max(p[i] for p in pts) + 0.001 for i in range(3)]
        out.append((lo, hi, at, c))
        at += c
    return out


f0, n0, core_arrow = build_glass(*GLASS["arrow"])
boxes = boxes_over(f0, n0, 4)
f1, n1, core_pointer = build_glass(*GLASS["pointer"])
boxes += boxes_over(f1, n1, 18)
assert len(triangles) <= 161, len(triangles)
for i, (lo, hi, first, count) in enumerate(boxes):
    table[2 * i] = lo + [float(first)]
    table[2 * i + 1] = hi + [float(count)]
for t, (a, b, c, flag, tint, n) in enumerate(triangles):
    r = 44 + 4 * t
    table[r] = a + [flag]
    table[r + 1] = sub(b, a) + [tint[0]]
    table[r + 2] = sub(c, a) + [tint[1]]
    table[r + 3] = n + [tint[2]]

for v, p in enumerate(resample(core_arrow, 25) + resample(core_pointer, 42)):
    table[720 + v][2:4] = p
for v, p in enumerate(resample(GLASS["arrow"][0], 9) + resample(GLASS["pointer"][0], 34)):
    table[787 + v][2:4] = p
for i, off in enumerate([(0.35, 0.2), (-0.35, 0.2), (0.0, -0.4)]):
    table[720 + i][0:2] = list(off)

# ---- Voxels, colour rows and pixel rectangles ("pixel-candy", model units, y up) --------------
VOXELS = {
    "arrow": ["1", "11", "111", "1111", "11111", "111111", "1111111", "11111111", "111111111",
              "1111111111", "11111111111", "1111111", "11101111", "110 1111", "1    1111", "      11"],
    "pointer": ["     11", "    1111", "    1111", "    1111", "    1111", "    1111111",
                "    111111111", "  1 1111111111", " 111111111111111", " 111111111111111",
                "  11111111111111", "  11111111111111", "   111111111111", "    1111111111",
                "    1111111111", "    1111111111"],
}
X0 = {"arrow": 0.0, "pointer": -0.3125}
rects = []
for s, shape in enumerate(("arrow", "pointer")):
    grid = [[ch == "1" for ch in row.ljust(16)] for row in VOXELS[shape]]
    def at(r, c): return 0 <= r < 16 and 0 <= c < 16 and grid[r][c]
    for r in range(16):
        occ = outline = fill = light = 0
        for c in range(16):
            if not grid[r][c]:
                continue
            occ |= 1 << c
            if not (at(r - 1, c) and at(r + 1, c) and at(r, c - 1) and at(r, c + 1)):
                outline |= 1 << c
            elif not at(r - 2, c) or not at(r, c - 2):
                fill |= 1 << c            # the light rim along the upper left
            elif not at(r + 2, c) or not at(r, c + 2):
                light |= 1 << c           # the deeper tone along the lower right
        table[723 + s * 16 + r][0] = float(occ)
        table[688 + s * 16 + r][1:4] = [float(fill), float(outline), float(light)]
    # Rectangles: runs of each row merged downwards while the run repeats.
    start = len(rects)
    used = [[False] * 16 for _ in range(16)]
    for r in range(16):
        c = 0
        while c < 16:
            if not grid[r][c] or used[r][c]:
                c += 1
                continue
            e = c
            while e + 1 < 16 and grid[r][e + 1] and not used[r][e + 1]:
                e += 1
            b = r
            while b + 1 < 16 and all(grid[b + 1][k] and not used[b + 1][k] for k in range(c, e + 1)):
                b += 1
            for rr in range(r, b + 1):
                for k in range(c, e + 1):
                    used[rr][k] = True
            rects.append([X0[shape] + (c + e + 1) / 32.0, -(r + b + 1) / 32.0, (e - c + 1) / 32.0, (b - r + 1) / 32.0])
            c = e + 1
    width = max(c + 1 for row in grid for c in range(16) if row[c])
    table[859 + s] = [X0[shape] + width / 32.0, -0.5, width / 32.0, 0.5]
    table[690 + s][0] = float(start)
table[692][0] = float(len(rects))
assert len(rects) <= 29, len(rects)
for i, r in enumerate(rects):
    table[830 + i] = r
table[688][0] = X0["arrow"]
table[689][0] = X0["pointer"]

# ---- Outlines of the layered themes (model units, y up) ---------------------------------------
ARROW = [(0, -0.06), (0, -0.7712), (0.165, -0.6325), (0.313, -0.9318), (0.4234, -0.8557),
         (0.2672, -0.5686), (0.456, -0.5393)]
for i, p in enumerate(ARROW):
    table[755 + i][0:2] = list(p)
# Hand variants: 0 round (with a cuff below the palm), 1 slim, 2 plain.
HANDS = [
    dict(palm=[(-0.04, -0.44), (0.14, -0.42), (0.4, -0.46), (0.44, -0.66), (0.38, -0.86), (0.0, -0.86), (-0.06, -0.68)],
         fingers=[(0.0, -0.12, 0.0, -0.5, 0.08), (0.16, -0.42, 0.19, -0.55, 0.075), (0.28, -0.45, 0.3, -0.57, 0.07),
                  (0.39, -0.49, 0.4, -0.6, 0.06)],
         thumb=(-0.05, -0.64, -0.2, -0.52, 0.07), h=0.0525, cut=-0.82),
    dict(palm=[(-0.05, -0.42), (0.14, -0.40), (0.41, -0.45), (0.45, -0.70), (0.38, -0.98), (0.0, -0.98), (-0.06, -0.70)],
         fingers=[(0.0, -0.1, 0.0, -0.5, 0.068), (0.16, -0.4, 0.2, -0.55, 0.064), (0.29, -0.43, 0.32, -0.58, 0.06),
                  (0.41, -0.47, 0.42, -0.6, 0.05)],
         thumb=(-0.06, -0.62, -0.24, -0.5, 0.06), h=0.058, cut=-0.93),
    dict(palm=[(-0.06, -0.42), (0.14, -0.40), (0.42, -0.44), (0.47, -0.70), (0.40, -0.98), (0.0, -0.98), (-0.07, -0.70)],
         fingers=[(0.0, -0.1, 0.0, -0.5, 0.075), (0.16, -0.4, 0.2, -0.55, 0.07), (0.29, -0.43, 0.32, -0.58, 0.065),
                  (0.41, -0.47, 0.42, -0.6, 0.055)],
         thumb=(-0.06, -0.62, -0.24, -0.5, 0.065), h=0.056, cut=-0.93),
]
for v, hand in enumerate(HANDS):
    for i, p in enumerate(hand["palm"]):
        table[762 + 7 * v + i][0:2] = list(p)
    table[861 + 3 * v] = [f[4] for f in hand["fingers"]]
    table[862 + 3 * v] = [hand["thumb"][4], 0.012, 0.012, 0.011]
    table[863 + 3 * v] = [0.0, 0.0, hand["h"], 0.0]
    segs = [list(f[:4]) for f in hand["fingers"]] + [list(hand["thumb"][:4])]
    # Creases between the fingers' bases, and the cutting line across the wrist (below it carved).
    for (x0, x1) in ((0.09, 0.14), (0.23, 0.27), (0.35, 0.38)):
        segs.append([x0, -0.47, x1, -0.5])
    segs.append([-0.2, hand["cut"], 0.6, hand["cut"]])
    for i, s in enumerate(segs):
        table[870 + 9 * v + i] = s

# ---- Output ---------------------------------------------------------------------------------
def num(x):
    s = ("%.6f" % x).rstrip("0").rstrip(".")
    if s in ("-0", ""):
        s = "0"
    return s + (".0" if "." not in s else "")


lines = ["// Generated by sculpt_model.py; do not edit. The sculpted cursor's model table: glass mesh",
         "// boxes and triangles, pixel-art rows, outlines, voxels, rectangles and hand parameters.",
         "const vec4 SC_MODEL[%d] = vec4[%d](" % (ROWS, ROWS)]
for i, r in enumerate(table):
    lines.append("  vec4(%s)%s" % (", ".join(num(x) for x in r), "," if i + 1 < ROWS else ""))
lines.append(");")
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sculpt_model.inc"), "w") as f:
    f.write("\n".join(lines) + "\n")
print("triangles", len(triangles), "arrow", n0, "pointer", n1, "rects", len(rects))
