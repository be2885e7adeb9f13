#!/usr/bin/env python3
"""Renders the built-in wallpaper, ui/default-wallpaper.jpg.

A near-black night sky: a red glow rising from the lower left, a violet glow falling from the
upper right, thin diagonal light lines between them, scattered stars, and the logo (read from
ui/icon.svg) inside a glowing glass circle right of centre.

Only the Python standard library is used for the picture; ImageMagick's `convert` encodes it as
a baseline JPEG. Everything random comes from one seeded generator, so a run gives the same
picture every time.

Usage: scripts/make-wallpaper.py [--preview out.png] [output.jpg]
"""

import argparse
import math
import random
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from array import array
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
W, H = 1920, 1080
SEED = 20240611

# The pages load this picture on every start, so it has to stay small; below about 80 KB the
# dark gradients start to band and block.
MIN_BYTES, MAX_BYTES, TARGET_BYTES = 80 * 1024, 130 * 1024, 112 * 1024

BASE_TOP = (0.0018, 0.0016, 0.0040)  # linear light
BASE_BOTTOM = (0.0026, 0.0017, 0.0032)

BADGE_X, BADGE_Y, BADGE_R = 1290.0, 500.0, 152.0
LOGO_SIZE = 196.0  # pixels for the logo's 64-unit view box


def srgb_to_linear(c):
    c /= 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def linear_to_srgb(c):
    if c <= 0.0031308:
        return 12.92 * c
    return 1.055 * c ** (1 / 2.4) - 0.055


def hex_rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i : i + 2], 16) for i in (0, 2, 4))


# Shoulder of the tone curve c / (1 + K c): bright glows roll off instead of clipping.
TONE_K = 0.35


def untone(c):
    """The light that the tone curve maps to c, for shapes that must keep exact colours."""
    return c / (1.0 - TONE_K * c)


def smoothstep(e0, e1, x):
    t = min(1.0, max(0.0, (x - e0) / (e1 - e0)))
    return t * t * (3 - 2 * t)


# ---------------------------------------------------------------------------------------------
# The logo, taken from icon.svg so that the wallpaper never drifts from the real icon.


class Logo:
    def __init__(self, svg_path):
        ns = {"s": "http://www.w3.org/2000/svg"}
        root = ET.parse(svg_path).getroot()
        circle = root.find(".//s:circle", ns)
        polygon = root.find(".//s:polygon", ns)
        stops = root.findall(".//s:linearGradient/s:stop", ns)
        gradient = root.find(".//s:linearGradient", ns)
        vb = [float(v) for v in root.get("viewBox").split()]
        self.view = vb[2]
        self.cx = float(circle.get("cx"))
        self.cy = float(circle.get("cy"))
        self.r = float(circle.get("r"))
        self.stroke = float(circle.get("stroke-width"))
        nums = [float(v) for v in re.split(r"[ ,]+", polygon.get("points").strip())]
        self.points = list(zip(nums[0::2], nums[1::2]))
        self.stops = [
            (float(s.get("offset")), tuple(srgb_to_linear(c) for c in hex_rgb(s.get("stop-color"))))
            for s in stops
        ]
        self.g0 = (float(gradient.get("x1")), float(gradient.get("y1")))
        self.g1 = (float(gradient.get("x2")), float(gradient.get("y2")))

    def gradient(self, ux, uy):
        """Colour of the logo's gradient at a point of its view box (linear light)."""
        dx, dy = self.g1[0] - self.g0[0], self.g1[1] - self.g0[1]
        t = ((ux - self.g0[0]) * dx + (uy - self.g0[1]) * dy) / (dx * dx + dy * dy)
        t = min(1.0, max(0.0, t))
        (o0, c0), (o1, c1) = self.stops[0], self.stops[-1]
        t = (t - o0) / (o1 - o0) if o1 > o0 else 0.0
        # SVG interpolates gradients in sRGB; do the same so the colours match the icon.
        s0 = [linear_to_srgb(c) for c in c0]
        s1 = [linear_to_srgb(c) for c in c1]
        return tuple(srgb_to_linear(255 * (a + (b - a) * t)) for a, b in zip(s0, s1))

    def distance(self, ux, uy):
        """Signed distance (view-box units) to the union of ring and zig-zag; negative inside."""
        ring = abs(math.hypot(ux - self.cx, uy - self.cy) - self.r) - self.stroke / 2
        return min(ring, self._polygon_distance(ux, uy))

    def _polygon_distance(self, px, py):
        pts = self.points
        best = float("inf")
        inside = False
        j = len(pts) - 1
        for i in range(len(pts)):
            (xi, yi), (xj, yj) = pts[i], pts[j]
            ex, ey = xj - xi, yj - yi
            t = ((px - xi) * ex + (py - yi) * ey) / (ex * ex + ey * ey)
            t = min(1.0, max(0.0, t))
            best = min(best, math.hypot(px - xi - ex * t, py - yi - ey * t))
            if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                inside = not inside
            j = i
        return -best if inside else best


# ---------------------------------------------------------------------------------------------
# Value noise. The sky's clouds are computed on a coarse grid (they are soft anyway) and sampled
# bilinearly at full size, which keeps a run within seconds.


class Noise:
    def __init__(self, rng):
        perm = list(range(256))
        for i in range(255, 0, -1):
            j = int(rng.random() * (i + 1))
            perm[i], perm[j] = perm[j], perm[i]
        self.perm = perm + perm
        self.vals = [rng.random() for _ in range(256)]

    def value(self, x, y):
        ix, iy = math.floor(x), math.floor(y)
        tx, ty = x - ix, y - iy
        tx = tx * tx * tx * (tx * (tx * 6 - 15) + 10)
        ty = ty * ty * ty * (ty * (ty * 6 - 15) + 10)
        p, v = self.perm, self.vals
        ix &= 255
        iy &= 255
        a, b = p[ix], p[ix + 1]
        v00, v10 = v[p[a + iy]], v[p[b + iy]]
        v01, v11 = v[p[a + iy + 1]], v[p[b + iy + 1]]
        top = v00 + (v10 - v00) * tx
        bottom = v01 + (v11 - v01) * tx
        return top + (bottom - top) * ty

    def fbm(self, x, y, octaves):
        total, amp, norm = 0.0, 1.0, 0.0
        for _ in range(octaves):
            total += self.value(x, y) * amp
            norm += amp
            amp *= 0.5
            x, y = x * 2.03 + 17.1, y * 2.03 + 5.3
        return total / norm


class Field:
    """A coarse grid of values over the picture, sampled bilinearly row by row."""

    def __init__(self, gw, gh, fn):
        self.gw, self.gh = gw, gh
        self.data = [fn(gx / (gw - 1), gy / (gh - 1)) for gy in range(gh) for gx in range(gw)]

    def row_sampler(self, y):
        fy = y / (H - 1) * (self.gh - 1)
        iy = min(int(fy), self.gh - 2)
        ty = fy - iy
        r0 = self.data[iy * self.gw : (iy + 1) * self.gw]
        r1 = self.data[(iy + 1) * self.gw : (iy + 2) * self.gw]
        row = [a + (b - a) * ty for a, b in zip(r0, r1)]
        row.append(row[-1])
        sx = (self.gw - 1) / (W - 1)

        def sample(x):
            fx = x * sx
            ix = int(fx)
            return row[ix] + (row[ix + 1] - row[ix]) * (fx - ix)

        return sample


def sky_fields(rng):
    noise = Noise(rng)
    aspect = W / H

    def clouds(u, v):
        # Domain-warped noise gives the folded, streaming look of gas lit from a corner.
        x, y = u * 3.2 * aspect, v * 3.2
        wx = noise.fbm(x + 5.2, y + 1.3, 4)
        wy = noise.fbm(x + 1.7, y + 9.2, 4)
        d = noise.fbm(x + 2.4 * wx, y + 2.4 * wy, 6)
        return smoothstep(0.30, 0.72, d)

    def strands(u, v):
        # Ridged noise stretched along the diagonal: thin bright filaments inside the glows.
        a = u * aspect * 0.86 + v * 0.5
        b = -u * aspect * 0.5 + v * 0.86
        n = noise.fbm(a * 2.5 + 40.0, b * 7.0 + 11.0, 5)
        return (1.0 - abs(2.0 * n - 1.0)) ** 6

    def streaks(u, v):
        return noise.fbm(u * 4.0 * aspect + 70.0, v * 4.0 + 3.0, 3)

    gw, gh = 480, 270
    return Field(gw, gh, clouds), Field(gw, gh, strands), Field(gw // 2, gh // 2, streaks)


# ---------------------------------------------------------------------------------------------


def render_sky(rng):
    clouds, strands, streak = sky_fields(rng)

    # Diagonal lines rise to the right, along the axis between the two glows.
    angle = math.radians(31)
    sin_a, cos_a = math.sin(angle), math.cos(angle)
    spacing = 38.0
    line_count = int((W * sin_a + H * cos_a) / spacing) + 2
    line_gain = []
    line_offset = []
    for _ in range(line_count):
        r = rng.random()
        line_gain.append(0.0 if r < 0.45 else (r - 0.45) / 0.55)
        line_offset.append(6 + rng.random() * (spacing - 12))

    R = array("f", bytes(4 * W * H))
    G = array("f", bytes(4 * W * H))
    B = array("f", bytes(4 * W * H))

    inv_w = 1.0 / W
    for y in range(H):
        fy = y / H
        base_r = BASE_TOP[0] + (BASE_BOTTOM[0] - BASE_TOP[0]) * fy
        base_g = BASE_TOP[1] + (BASE_BOTTOM[1] - BASE_TOP[1]) * fy
        base_b = BASE_TOP[2] + (BASE_BOTTOM[2] - BASE_TOP[2]) * fy
        cld = clouds.row_sampler(y)
        std = strands.row_sampler(y)
        stk = streak.row_sampler(y)
        # Glow centres lie just outside the corners, so only their flanks are seen.
        ry = (fy - 1.08) / 0.70
        vy = (fy + 0.12) / 0.72
        row = y * W
        for x in range(W):
            fx = x * inv_w
            c = cld(x)
            s = std(x)
            rx = (fx + 0.06) / 0.50
            d2 = rx * rx + ry * ry
            red = 1.25 * math.exp(-3.6 * d2)
            vx = (fx - 1.06) / 0.60
            d2 = vx * vx + vy * vy
            vio = 1.1 * math.exp(-3.1 * d2)
            # Gas: the glow shape carries the clouds; strands add fine structure.
            gas_r = red * (0.05 + 0.34 * c + 0.20 * s * c) + 0.10 * red * red
            gas_v = vio * (0.05 + 0.30 * (1 - c) + 0.18 * s * (1 - c)) + 0.08 * vio * vio
            # Denser gas runs hotter: the red turns towards pink, the violet towards lavender.
            hot_r = c * red
            hot_v = (1 - c) * vio
            r = base_r + gas_r + gas_v * (0.30 + 0.15 * hot_v)
            g = base_g + gas_r * (0.030 + 0.05 * hot_r) + gas_v * (0.045 + 0.10 * hot_v)
            b = base_b + gas_r * (0.070 + 0.07 * hot_r) + gas_v * 0.95

            # Faint lines, catching the light of whichever glow is near.
            u = x * sin_a + y * cos_a
            k = int(u / spacing)
            gain = line_gain[k]
            if gain > 0.0:
                d = abs(u - k * spacing - line_offset[k])
                if d < 6.0:
                    fade = smoothstep(0.42, 0.75, stk(x)) * gain
                    if fade > 0.0:
                        prof = math.exp(-d * d * 1.6) + 0.12 * math.exp(-d * d * 0.08)
                        lit = (0.008 + 0.5 * (gas_r + gas_v)) * fade * prof
                        share = gas_r / (gas_r + gas_v + 1e-6)
                        r += lit * (0.5 + 0.5 * share)
                        g += lit * 0.40
                        b += lit * (1.0 - 0.5 * share)

            i = row + x
            R[i] = r
            G[i] = g
            B[i] = b
    return R, G, B


def add_stars(rng, R, G, B):
    def splat(cx, cy, radius, intensity, color, spikes=0.0):
        reach = int(radius * 3 + 2 + spikes)
        x0, x1 = max(0, int(cx) - reach), min(W - 1, int(cx) + reach)
        y0, y1 = max(0, int(cy) - reach), min(H - 1, int(cy) + reach)
        inv = 1.0 / (2 * radius * radius)
        for y in range(y0, y1 + 1):
            dy = y + 0.5 - cy
            for x in range(x0, x1 + 1):
                dx = x + 0.5 - cx
                v = math.exp(-(dx * dx + dy * dy) * inv)
                if spikes > 0.0:
                    v += 0.22 * (
                        math.exp(-dy * dy * 2.0 - abs(dx) / spikes)
                        + math.exp(-dx * dx * 2.0 - abs(dy) / spikes)
                    )
                v *= intensity
                if v < 1e-5:
                    continue
                i = y * W + x
                R[i] += v * color[0]
                G[i] += v * color[1]
                B[i] += v * color[2]

    tints = [(1.0, 1.0, 1.0), (0.80, 0.88, 1.0), (1.0, 0.86, 0.86), (0.92, 0.85, 1.0)]
    placed = 0
    while placed < 900:
        x = rng.random() * W
        y = rng.random() * H
        # Keep the glass circle clear, and thin the stars out where the glows are bright.
        if math.hypot(x - BADGE_X, y - BADGE_Y) < BADGE_R + 26:
            continue
        if rng.random() < 0.35 * (1 - y / H) * (x / W) + 0.3 * (y / H) * (1 - x / W):
            continue
        m = rng.random()
        intensity = 0.02 + 0.55 * m**6
        radius = 0.45 + 0.5 * m**3
        tint = tints[int(rng.random() * len(tints))]
        splat(x, y, radius, intensity, tint)
        placed += 1

    bright = 0
    while bright < 9:
        x = 60 + rng.random() * (W - 120)
        y = 40 + rng.random() * (H - 80)
        if math.hypot(x - BADGE_X, y - BADGE_Y) < BADGE_R + 80:
            continue
        tint = tints[int(rng.random() * len(tints))]
        splat(x, y, 1.0 + rng.random() * 0.5, 0.9, tint, spikes=3.0 + rng.random() * 4)
        splat(x, y, 5.0, 0.012, tint)
        bright += 1


def add_badge(logo, R, G, B):
    """The logo inside a glowing glass circle."""
    scale = LOGO_SIZE / logo.view
    lx0 = BADGE_X - LOGO_SIZE / 2
    ly0 = BADGE_Y - LOGO_SIZE / 2
    reach = int(BADGE_R * 3.2)
    glass = (0.0012, 0.0010, 0.0026)
    for y in range(max(0, int(BADGE_Y) - reach), min(H, int(BADGE_Y) + reach)):
        dy = y + 0.5 - BADGE_Y
        for x in range(max(0, int(BADGE_X) - reach), min(W, int(BADGE_X) + reach)):
            dx = x + 0.5 - BADGE_X
            dist = math.hypot(dx, dy)
            i = y * W + x
            r, g, b = R[i], G[i], B[i]
            # Rim colour follows the logo's own diagonal gradient.
            ux = (dx / BADGE_R + 1) * logo.view / 2
            uy = (dy / BADGE_R + 1) * logo.view / 2
            cr, cg, cb = logo.gradient(ux, uy)

            # Halo spilling out around the circle, and a wide soft light behind it.
            out = dist - BADGE_R
            halo = 0.0
            if out > 0:
                halo = 0.22 * math.exp(-out / 16.0) + 0.06 * math.exp(-out / 70.0)
            halo += 0.035 * math.exp(-((dist / (BADGE_R * 1.3)) ** 2))
            r += halo * cr
            g += halo * cg
            b += halo * cb

            # Dark glass inside, slightly lit towards the upper left.
            inside = min(1.0, max(0.0, BADGE_R - dist + 0.5))
            if inside > 0:
                sheen = 0.02 * max(0.0, -(dx + dy) / (BADGE_R * 1.414)) ** 2
                a = 0.72 * inside
                r = r * (1 - a) + (glass[0] + sheen * cr + 0.012 * cr) * a
                g = g * (1 - a) + (glass[1] + sheen * cg + 0.012 * cg) * a
                b = b * (1 - a) + (glass[2] + sheen * cb + 0.012 * cb) * a
                inner = 0.10 * math.exp(-(BADGE_R - dist) / 14.0)
                r += inner * cr * inside
                g += inner * cg * inside
                b += inner * cb * inside

            # The rim itself: a thin bright line.
            rim = max(0.0, 1.0 - abs(out) / 1.4)
            r += 0.85 * rim * cr
            g += 0.85 * rim * cg
            b += 0.85 * rim * cb

            # The logo with its bloom.
            px = (x + 0.5 - lx0) / scale
            py = (y + 0.5 - ly0) / scale
            if -28 < px < logo.view + 28 and -28 < py < logo.view + 28:
                sd = logo.distance(px, py) * scale
                lr, lg, lb = logo.gradient(px, py)
                if sd > 0:
                    bloom = 0.16 * math.exp(-sd / 9.0) + 0.03 * math.exp(-sd / 18.0)
                    r += bloom * lr
                    g += bloom * lg
                    b += bloom * lb
                cover = min(1.0, max(0.0, 0.5 - sd))
                if cover > 0:
                    lr, lg, lb = untone(lr), untone(lg), untone(lb)
                    r = r * (1 - cover) + lr * cover
                    g = g * (1 - cover) + lg * cover
                    b = b * (1 - cover) + lb * cover
            R[i], G[i], B[i] = r, g, b


def encode_ppm(rng, R, G, B):
    # Tone map softly so the glow cores and the logo never clip hard, then go to sRGB. A
    # little grain breaks up banding in the dark gradients.
    lut_size = 8192
    lut = [linear_to_srgb(i / (lut_size - 1)) * 255.0 for i in range(lut_size)]
    top = lut_size - 1
    out = bytearray(W * H * 3)
    noise = rng.random
    j = 0
    for i in range(W * H):
        for c in (R[i], G[i], B[i]):
            c = c / (1.0 + TONE_K * c)
            v = lut[min(top, int(c * top))] + (noise() + noise() - 1.0) * 1.6
            out[j] = 0 if v < 0 else (255 if v > 255 else int(v + 0.5))
            j += 1
    return b"P6\n%d %d\n255\n" % (W, H) + bytes(out)


def encode_jpeg(ppm, quality):
    cmd = [
        "convert", "ppm:-", "-strip", "-interlace", "none", "-sampling-factor", "4:2:0",
        "-quality", str(quality), "jpg:-",
    ]
    return subprocess.run(cmd, input=ppm, stdout=subprocess.PIPE, check=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default=str(ROOT / "ui" / "default-wallpaper.jpg"))
    parser.add_argument("--preview", help="also write the picture as a PNG")
    args = parser.parse_args()

    rng = random.Random(SEED)
    logo = Logo(ROOT / "ui" / "icon.svg")
    R, G, B = render_sky(rng)
    add_stars(rng, R, G, B)
    add_badge(logo, R, G, B)
    ppm = encode_ppm(rng, R, G, B)

    # Highest quality that stays near the target size.
    chosen = None
    for quality in range(95, 59, -1):
        jpeg = encode_jpeg(ppm, quality)
        if len(jpeg) <= TARGET_BYTES:
            chosen = (quality, jpeg)
            break
    if chosen is None or not MIN_BYTES <= len(chosen[1]) <= MAX_BYTES:
        size = len(chosen[1]) if chosen else "-"
        sys.exit(f"make-wallpaper: no quality gives a size in range (last: {size} bytes)")
    quality, jpeg = chosen
    Path(args.output).write_bytes(jpeg)
    if args.preview:
        subprocess.run(["convert", "ppm:-", args.preview], input=ppm, check=True)
    print(f"{args.output}: {len(jpeg)} bytes, quality {quality}")


if __name__ == "__main__":
    main()
