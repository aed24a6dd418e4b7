#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the descriptions below.

Each seed is a small, named case: ordinary inputs that reach the main paths, and inputs that
once broke the system (kept so that every run tries them again). Run it after changing a
target's input layout; files it does not write (inputs a fuzzer found) are left alone.
Image seeds in TIFF, EXR and JPEG are converted from the PNG seed with oiiotool when it is
installed and they do not exist yet.
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- pixels: see Decode in Pixels.cpp --------------------------------------------------
def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def i16(v): return struct.pack("<h", v)
def u32(v): return struct.pack("<I", v)
def i32(v): return struct.pack("<i", v)
def f32(v): return struct.pack("<f", v)
def real(v): return b"\xc0" + struct.pack("<d", v)   # a slider holding exactly v
def popup(v): return u8(v - 1)                       # choice v (1-based)


def fixed(v): return i32(int(round(v * 65536)))


IDENTITY = {"in": (0, 1, 1, 1), "out": (0, 1, 1, 1)}


def pixel_case(type_=1, origin=(960, 540), width=1920, height=1080, feather=100, angle=0,
               falloff=1, invert=0, grade=None, clamps=(1, 0, 1), mix=1, model=2,
               down=(0, 0), par=0, pixels=(), channels=None):
    """grade: {"in"/"out": (offset, gamma, gain, saturation)}; channels: {"in"/"out": three
    (offset, gamma, gain) for red, green, blue}, identity where not given."""
    grade = grade or IDENTITY
    channels = channels or {}
    b = popup(type_) + fixed(origin[0]) + fixed(origin[1])
    b += real(width) + real(height) + real(feather) + fixed(angle) + popup(falloff) + u8(invert)
    for side in ("in", "out"):
        offset, gamma, gain, sat = grade[side]
        b += real(offset) + real(gamma) + real(gain) + real(sat)
        for offset, gamma, gain in channels.get(side, [(0, 1, 1)] * 3):
            b += real(offset) + real(gamma) + real(gain)
    b += u8(clamps[0]) + u8(clamps[1]) + u8(clamps[2]) + real(mix) + popup(model)
    b += u8(down[0]) + u8(down[1]) + u8(par)
    for x, y, rgba in pixels:
        b += u8(0) + i16(x) + i16(y) + b"".join(u32(int(c * 65535)) for c in rgba)
    return b


VISIBLE = {"in": (0, 2, 2, 0.5), "out": (0.25, 1, 1, 1.5)}
ROW = [(x, 540, (0.25, 0.5, 0.75, 1)) for x in range(0, 1921, 60)]


def pixel_seeds():
    write("pixels", "default", pixel_case(pixels=ROW[:4]))
    for falloff in range(1, 7):
        write("pixels", f"ellipse-falloff-{falloff}",
              pixel_case(falloff=falloff, width=1000, height=600, feather=200, grade=VISIBLE,
                         pixels=ROW))
        write("pixels", f"rectangle-falloff-{falloff}",
              pixel_case(type_=2, falloff=falloff, width=1000, height=600, feather=200,
                         grade=VISIBLE, pixels=ROW))
    write("pixels", "legacy-inverted-mix", pixel_case(model=1, invert=1, mix=0.5, grade=VISIBLE,
                                                     angle=30, pixels=ROW))
    write("pixels", "half-resolution-anamorphic",
          pixel_case(down=(1, 1), par=1, grade=VISIBLE, angle=-45, pixels=ROW))
    write("pixels", "zero-size", pixel_case(width=0, height=0, feather=0, grade=VISIBLE,
                                            pixels=ROW[:8]))
    write("pixels", "feather-beyond-width", pixel_case(width=300, height=200, feather=5000,
                                                       grade=VISIBLE, pixels=ROW))
    # A corner dragged past the centre leaves negative sizes: the band extrapolates (w 14.8).
    write("pixels", "negative-size", pixel_case(width=-1080, height=-720, feather=100,
                                                grade=VISIBLE, pixels=ROW))
    write("pixels", "negative-width", pixel_case(width=-1080, height=720, feather=100,
                                                 grade=VISIBLE, pixels=ROW))
    write("pixels", "negative-height", pixel_case(width=1080, height=-720, feather=100,
                                                  grade=VISIBLE, pixels=ROW))
    write("pixels", "negative-size-rectangle",
          pixel_case(type_=2, width=-1080, height=-720, feather=100, grade=VISIBLE, pixels=ROW))
    # Outside, grey graded to black with red below it: the brightness (largest channel) is 0,
    # so the HSB saturation is infinite and the saturation step gives NaN.
    write("pixels", "saturation-of-black-with-negative-channel",
          pixel_case(model=1, width=1000, height=600, grade={"in": (0, 1, 1, 1), "out": (0, 1, 0, 0.5)},
                     channels={"out": [(-0.1, 1, 1), (0, 1, 1), (0, 1, 1)]}, pixels=ROW))
    # halfHeight squared overflows float: outerB2 infinite, w up to 50.
    write("pixels", "huge-height", pixel_case(width=1000, height=3.7e19, feather=100,
                                              grade=VISIBLE, pixels=ROW))


# ---- events: see Setup and Run in Events.cpp ---------------------------------------------
def view(kind=0, zoom=0, pan=(0, 0), layer=(0, 0)):
    return u8(kind) + u8(zoom) + i16(pan[0]) + i16(pan[1]) + i16(layer[0]) + i16(layer[1])


def events_case(ops, app=0, v=None, layer=(1920, 1080), par=0, down=0):
    b = u8(app) + (v or view()) + u16(layer[0] - 1) + u16(layer[1] - 1) + u8(par) + u8(down)
    return b + b"".join(ops)


def draw(): return u8(0)
def click(x, y): return u8(1) + i16(x) + i16(y)


def click_drag(x, y, points):
    return u8(6) + i16(x) + i16(y) + u8(len(points) - 1) + b"".join(i16(px) + i16(py)
                                                                    for px, py in points)


def set_slider(k, unit):  # parameter k (0-based among those with a value), slider fraction
    return u8(3) + u8(k) + u8(0) + u16(int(unit * 65535))


def faults(kind, arg): return u8(5) + u8(kind) + u8(arg)


def event_seeds():
    write("events", "draw-click-drag-corner",
          events_case([draw(), click_drag(0, 0, [(-40, -30), (-80, -60)]), draw()]))
    # A corner dragged past the centre writes width -1080, height -720.
    write("events", "corner-past-centre",
          events_case([draw(), click_drag(0, 0, [(800, 500), (1500, 900)]), draw()]))
    # ... and far outward, a width beyond the slider's valid maximum.
    write("events", "corner-far-out",
          events_case([draw(), click_drag(0, 0, [(-32000, -20000)]), draw()]))
    write("events", "rotation-handle",
          events_case([draw(), click_drag(960, 324, [(1100, 340), (1200, 540), (960, 756)])]))
    write("events", "feather-and-mix",
          events_case([draw(), click_drag(100, 540, [(300, 540)]), click(960, 540),
                       click_drag(960, 700, [(960, 600)])]))
    write("events", "premiere-comp-zoom-2",
          events_case([draw(), click_drag(-300, 120, [(-200, 200)]), draw()], app=1,
                      v=view(kind=1, zoom=1, pan=(30, -20), layer=(-150, 60))))
    write("events", "rectangle-small-window",
          events_case([u8(3) + u8(0) + u8(1), set_slider(2, 0.1), set_slider(3, 0.1), draw(),
                       click_drag(810, 490, [(700, 400)])], v=view(zoom=2)))
    write("events", "drawing-faults",
          events_case([faults(5, 2), draw(), faults(6, 0), draw(), faults(7, 3), draw(),
                       faults(4, 1), draw(), faults(0, 0), draw()]))
    write("events", "anamorphic-half-resolution",
          events_case([draw(), click_drag(0, 0, [(-10, -10)])], par=1, down=1))


# ---- text: see LLVMFuzzerTestOneInput in Text.cpp ----------------------------------------
def text_seeds():
    for name in sorted(os.listdir(os.path.join(HERE, "..", "presets"))):
        with open(os.path.join(HERE, "..", "presets", name)) as f:
            write("text", "preset-" + os.path.splitext(name)[0], "p" + f.read())
    write("text", "preset-every-kind",
          'p{"window_type": "rectangle", "origin": [100.5, -20], "angle": -30, "invert": true,'
          ' "falloff": 4, "color_model": "legacy", "mix": 0.25, "out_red_gain": 1e-3}')
    write("text", "preset-origin-text", 'p{"origin": "960,540", "falloff": "gamma-2.2"}')
    write("text", "preset-unknown-key", 'p{"fether": 10}')
    write("text", "preset-bad-values", 'p{"width": -1, "falloff": {"a": [1, 2]}}')
    # Formatting the message for a value nested this deep overflowed the stack.
    write("text", "preset-nested-100000", 'p{"feather": ' + "[" * 100000 + "]" * 100000 + "}")
    write("text", "preset-duplicate-keys",
          'p{"feather": 200, "width": [{"frame": 1, "value": 3, "frame": 2}], "feather": 300}')
    write("text", "set-several", "sfeather=250\nwindow_type=Rectangle\n origin = 10,20\n"
                                 "falloff=gaussian\nangle=-12.5\nclamp_out_white=on")
    write("text", "set-bad", "sfeather\nwidth=1e400\nmix=nan\nparam_feather=3\ninvert=maybe")
    write("text", "pattern-hashes", "fshot.####.exr\n1-48")
    write("text", "pattern-printf", "fshot.%04d.exr\n0")
    write("text", "pattern-plain", "fout.png")
    write("text", "pattern-two", "fa.#.%d.png")
    write("text", "pattern-wide", "fx.%0999d.png\n7")
    write("text", "range-one", "r5")
    write("text", "range-span", "r1-48")
    # Counting these frames overflowed a signed int; the second asked for 2^31 jobs.
    write("text", "range-last-int", "r2147483647")
    write("text", "range-to-last-int", "r0-2147483647")
    write("text", "pattern-to-last-int", "fshot.####.exr\n2147483640-2147483647")


# ---- images: whole files ----------------------------------------------------------------
def png(width, height, rgba, rows=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xffffffff)
    channels = 4 if rgba else 3
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6 if rgba else 2, 0, 0, 0)
    if rows is None:
        rows = b"".join(b"\0" + bytes((x * 40 + y * 90 + c * 60) % 256
                                      for x in range(width) for c in range(channels))
                        for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def dds(width, height, depth, masks, data):
    caps, caps2, flags = 0x1000, 0, 0x1 | 0x2 | 0x4 | 0x1000 | 0x8
    if depth > 1:
        caps, caps2, flags = caps | 0x8, 0x200000, flags | 0x800000
    pf = struct.pack("<8I", 32, 0x41, 0, 32, *masks)
    header = struct.pack("<7I", 124, flags, height, width, width * 4, depth, 0) + b"\0" * 44
    header += pf + struct.pack("<5I", caps, caps2, 0, 0, 0)
    return b"DDS " + header + data


def image_seeds():
    write("images", "rgb-3x2.png", png(3, 2, False))
    write("images", "rgba-4x3.png", png(4, 3, True))
    oiiotool = shutil.which("oiiotool")
    if oiiotool:
        src = os.path.join(HERE, "corpus", "images", "rgba-4x3.png")
        for ext, args in (("tif", []), ("exr", ["-d", "half"]), ("jpg", ["--ch", "R,G,B"])):
            out = os.path.join(HERE, "corpus", "images", "rgba-4x3." + ext)
            if os.path.exists(out):  # the writers stamp the time: keep the file as it is
                continue
            subprocess.run([oiiotool, "--nosoftwareattrib", src] + args + ["-o", out], check=True)
    else:
        print("oiiotool not found: TIFF, EXR and JPEG seeds left as they are", file=sys.stderr)
    rgba = (0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000)
    # A volume: every slice was read into a one-slice buffer.
    write("images", "volume-4x4x4.dds", dds(4, 4, 4, rgba, bytes(range(256))))
    # A zero blue mask made the reader loop for ever.
    write("images", "zero-blue-mask.dds",
          dds(4, 4, 1, (0x00ff0000, 0x0000ff00, 0, 0xff000000), bytes(64)))
    # Headers that declare more pixels than any plate: the buffer grew from the header alone.
    tiny = zlib.compress(b"\0" * 1024, 9)
    for side in (30000, 100000):
        write("images", f"header-{side}x{side}.png",
              png(side, side, False, rows=b"") [:33] + struct.pack(">I", len(tiny)) + b"IDAT"
              + tiny + struct.pack(">I", zlib.crc32(b"IDAT" + tiny) & 0xffffffff)
              + struct.pack(">I", 0) + b"IEND" + struct.pack(">I", zlib.crc32(b"IEND")))
    write("images", "truncated.png", png(8, 8, True)[:60])
    grey = png(2, 2, False)
    grey = grey[:8] + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 0)
    grey += struct.pack(">I", zlib.crc32(grey[12:29]) & 0xffffffff)
    rows = zlib.compress(b"\0\x10\x20\0\x30\x40", 9)
    grey += struct.pack(">I", len(rows)) + b"IDAT" + rows + struct.pack(
        ">I", zlib.crc32(b"IDAT" + rows) & 0xffffffff)
    grey += struct.pack(">I", 0) + b"IEND" + struct.pack(">I", zlib.crc32(b"IEND"))
    write("images", "grey-2x2.png", grey)


if __name__ == "__main__":
    pixel_seeds()
    event_seeds()
    text_seeds()
    image_seeds()
