#!/usr/bin/env python3
"""Writes the clip seeds under fuzz/corpus/clips/ with the ffmpeg command.

Each seed is a real, tiny clip (a few frames of 32x32 or smaller, a few KB) of a container and
codec the render command reads, so that the fuzzer starts from well-formed files of every kind
and mutates them. Encoders this ffmpeg lacks are skipped with a note. A seed that exists is left
as it is (encoders differ between builds; the committed bytes are the seeds), unless --force is
given. Files this script does not write (inputs a fuzzer found) are never touched.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus", "clips")

# Same bytes on every run: no encoder or muxer version strings, no creation time, no metadata.
EXACT = ["-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact",
         "-map_metadata", "-1", "-map_chapters", "-1"]


def source(size="32x32", frames=3, rate=24, alpha=False, audio=False):
    """A moving test picture (every frame differs, so that decoders predict something) and,
    with AUDIO, a tone as long as the picture: the ffmpeg arguments before the output's own."""
    inputs = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    if audio:
        inputs += ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=8000:duration={frames / rate}"]
    vf = "format=rgba,colorchannelmixer=aa=0.5" if alpha else "null"
    return inputs + ["-frames:v", str(frames), "-vf", vf] + (["-ac", "1"] if audio else [])


def has_encoder(ffmpeg, name):
    out = subprocess.run([ffmpeg, "-hide_banner", "-encoders"], capture_output=True, text=True)
    return any(line.split()[1:2] == [name] for line in out.stdout.splitlines() if line.strip())


# The x264 options text (an SEI of several hundred bytes) is dropped: it is most of a tiny clip.
NO_SEI = ["-bsf:v", "filter_units=remove_types=6"]
H264 = ["-c:v", "libx264", "-preset", "medium", "-g", "5", "-bf", "1", "-pix_fmt", "yuv420p"] + NO_SEI

# name -> (encoders needed, input arguments, output arguments)
CASES = {
    # The command's own default outputs: ProRes in .mov (with sound, as cameras write it),
    # H.264 in .mp4, FFV1 in .mkv (planar RGB, which reaches the converter without the scaler).
    "prores-proxy-pcm.mov": (["prores_ks"], source(audio=True),
                             ["-c:v", "prores_ks", "-profile:v", "0", "-pix_fmt", "yuv422p10le",
                              "-c:a", "pcm_s16le", "-movflags", "+faststart"]),
    "prores-4444-alpha.mov": (["prores_ks"], source(size="16x16", frames=2, alpha=True),
                              ["-c:v", "prores_ks", "-profile:v", "4",
                               "-pix_fmt", "yuva444p10le", "-movflags", "+faststart"]),
    "h264.mp4": (["libx264"], source(frames=5), H264 + ["-movflags", "+faststart"]),
    "ffv1-rgb-pcm.mkv": (["ffv1"], source(audio=True),
                         ["-c:v", "ffv1", "-level", "3", "-pix_fmt", "gbrp10le", "-c:a", "pcm_s16le"]),
    "ffv1-grey16.mkv": (["ffv1"], source(frames=2),
                        ["-c:v", "ffv1", "-level", "3", "-pix_fmt", "gray16le"]),
    # Full-range "yuvj" JPEG frames.
    "mjpeg.avi": (["mjpeg"], source(), ["-c:v", "mjpeg", "-q:v", "8", "-pix_fmt", "yuvj422p"]),
    # A palette: one plane of indices and a side table.
    "pal8.avi": (["rawvideo"], source(size="16x16", frames=2),
                 ["-c:v", "rawvideo", "-pix_fmt", "pal8"]),
    "mpeg2.mxf": (["mpeg2video"], source(), ["-c:v", "mpeg2video", "-g", "3", "-bf", "1"]),
    # A transport stream needs more than ten packets to be told from a program stream: five
    # frames and MPEG audio make a dozen.
    "h264-mp2.ts": (["libx264", "mp2"], source(frames=5, audio=True), H264 + ["-c:a", "mp2"]),
    "yuv444p10.y4m": ([], source(size="16x16", frames=2),
                      ["-pix_fmt", "yuv444p10le", "-strict", "-1"]),
    "vp9.webm": (["libvpx-vp9"], source(),
                 ["-c:v", "libvpx-vp9", "-b:v", "20k", "-g", "3", "-row-mt", "0"]),
    # Float samples (the converter's float path): OpenEXR frames in a QuickTime file.
    "exr-float.mov": (["exr"], source(size="8x8", frames=2),
                      ["-c:v", "exr", "-pix_fmt", "gbrpf32le", "-compression", "zip16",
                       "-movflags", "+faststart"]),
}


def run(ffmpeg, args):
    """ffmpeg with ARGS, the last of them the output, which appears only when ffmpeg succeeds."""
    out = args[-1]
    part = os.path.join(os.path.dirname(out), ".part-" + os.path.basename(out))
    try:
        subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y"] + args[:-1] + [part],
                       check=True)
        os.replace(part, out)
    finally:
        if os.path.exists(part):
            os.unlink(part)


def main():
    force = "--force" in sys.argv[1:]
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        sys.exit("ffmpeg not found: the clip seeds are left as they are")
    os.makedirs(CORPUS, exist_ok=True)
    wanted = lambda name: force or not os.path.exists(os.path.join(CORPUS, name))
    usable = lambda encoders: all(has_encoder(ffmpeg, e) for e in encoders)
    for name, (encoders, inputs, outputs) in CASES.items():
        if not wanted(name):
            continue
        if not usable(encoders):
            print(f"{name}: ffmpeg has no {' or '.join(encoders)} encoder; skipped", file=sys.stderr)
            continue
        run(ffmpeg, inputs + outputs + EXACT + [os.path.join(CORPUS, name)])

    with tempfile.TemporaryDirectory() as tmp:
        # An edit list: a copy that starts at frame 2 of a five-frame group of pictures keeps
        # the frames before it (the decoder needs them) and tells the reader to skip them.
        if wanted("edit-list.mov") and usable(["libx264"]):
            src = os.path.join(tmp, "gop.mov")
            run(ffmpeg, source(frames=6) + H264 + EXACT + [src])
            run(ffmpeg, ["-ss", str(2 / 24), "-i", src, "-c", "copy"] + EXACT +
                ["-movflags", "+faststart", os.path.join(CORPUS, "edit-list.mov")])
        # Frames that change size, as a recording of a broadcast holds them: two H.264 streams
        # of different sizes one after the other, new parameter sets in the middle, remuxed
        # into one transport stream. The clip declares the size it meets last. (No B-frames:
        # the raw stream has no timestamps, and they are made up in decoding order.)
        if wanted("size-change.ts") and usable(["libx264"]):
            stream = os.path.join(tmp, "both.h264")
            with open(stream, "wb") as out:
                for i, size in enumerate(("32x32", "48x24")):
                    part = os.path.join(tmp, f"part{i}.h264")
                    run(ffmpeg, source(size=size) + H264 + ["-bf", "0"] + EXACT + [part])
                    with open(part, "rb") as f:
                        out.write(f.read())
            run(ffmpeg, ["-fflags", "+genpts", "-framerate", "24", "-f", "h264", "-i", stream,
                         "-c", "copy"] + EXACT + [os.path.join(CORPUS, "size-change.ts")])

if __name__ == "__main__":
    main()
