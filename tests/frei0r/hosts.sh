#!/bin/bash
# The frei0r filter in the real hosts, against the command's Premiere Pro 8-bit render of the
# same frames.
#   hosts.sh CASE OVALITH PLUGIN_DIR TINY_HOST SOURCE_DIR
# CASE: ffmpeg-presets, ffmpeg-params, ffmpeg-clip, melt, melt-keys, kdenlive, gstreamer, robust
# Frames are compared as raw RGB(A) bytes; a miss prints the first differing pixel.
set -euo pipefail
case_name=$1 ovalith=$2 plugin_dir=$3 tiny=$4 src=$5
export FREI0R_PATH=$plugin_dir
plugin=$plugin_dir/ovalith.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export GST_REGISTRY=$work/registry.bin

fail() { echo "FAIL: $*" >&2; exit 1; }
raw() { ffmpeg -v error -y -i "$1" -f rawvideo -pix_fmt "${3:-rgb24}" "$2"; }
# same A B WHAT [BYTES_PER_PIXEL]: raw files equal, else the first pixel that differs.
same() {
  cmp -s "$1" "$2" && return 0
  local at; at=$(cmp "$1" "$2" | awk '{print $5}' | tr -d ,) || true
  local bpp=${4:-3}
  echo "first difference at byte $at (pixel $(((at - 1) / bpp)), channel $(((at - 1) % bpp))):" \
    "$(od -An -tu1 -j $((at - 1)) -N1 "$1") vs $(od -An -tu1 -j $((at - 1)) -N1 "$2")" >&2
  fail "$3"
}
render() {
  "$ovalith" render "$@" --host premiere --depth 8 -y 2>render.err ||
    { cat render.err >&2; fail "ovalith render $*"; }
}

# A 960 x 540 photograph with square pixels (a width whose rows FFmpeg does not pad).
ffmpeg -v error -y -i /usr/share/backgrounds/mate/nature/Storm.jpg \
  -vf scale=960:540,setsar=1 -pix_fmt rgb24 photo.png
W=960 H=540
# The command's defaults for the geometry that the filter scales with the frame (Params.h).
geometry=(--set width=$W --set height=$H --set feather=50)
# An MLT profile of the photograph's size with square pixels, so that MLT scales nothing (a
# profile needs its description: melt 7.12 crashes without one).
cat >square.profile <<PROFILE
description=square $W x $H
frame_rate_num=25
frame_rate_den=1
width=$W
height=$H
progressive=1
sample_aspect_num=1
sample_aspect_den=1
display_aspect_num=16
display_aspect_den=9
colorspace=709
PROFILE

case $case_name in
ffmpeg-presets)
  for preset in vignette spotlight desaturated-surround; do
    ffmpeg -v error -y -i photo.png -vf "frei0r=ovalith:$preset" -f rawvideo -pix_fmt rgb24 f.rgb
    render photo.png c.png --preset "$preset"
    raw c.png c.rgb
    same f.rgb c.rgb "ffmpeg -vf frei0r=ovalith:$preset"
  done
  # A preset file by its path, and the same keys in percentages.
  printf '{"width": "40%%", "height": "50%%", "feather": 90, "out_gain": 0.4, "falloff": "cubic"}' >p.json
  ffmpeg -v error -y -i photo.png -vf "frei0r=ovalith:$work/p.json" -f rawvideo -pix_fmt rgb24 f.rgb
  render photo.png c.png --preset p.json
  raw c.png c.rgb
  same f.rgb c.rgb "preset file with percentages"
  ;;
ffmpeg-params)
  # Every kind of parameter: frei0r values (by name) and the command's values worked out by
  # hand from the mapping rules, on the 960 x 540 frame. FFmpeg takes parameters by position,
  # so every one before the last given is passed at the default the plug-in reports.
  mapfile -t info < <("$tiny" "$plugin" info $W $H)
  cases=(
    "width=0.5 height=0.5 out_gain=0.25|width=480 height=270 out_gain=2.5"
    "window_type=1 width=0.5 height=0.5 angle=0.125 out_gain=0.05|window_type=rectangle width=480 height=270 angle=45 out_gain=0.5"
    "origin=0.25/0.75 width=0.4 height=0.3 feather=0.1 in_gain=0.15|origin=240,405 width=384 height=162 feather=96 in_gain=1.5"
    "falloff=0.6 invert=1 width=0.5 height=0.5 feather=0.25 out_offset=0.375|falloff=gamma-2.2 invert=on width=480 height=270 feather=240 out_offset=-1.25"
    "width=0.5 height=0.5 in_gamma=0.25 out_saturation=0 mix=0.5 color_model=0|width=480 height=270 in_gamma=2.5 out_saturation=0 mix=0.5 color_model=legacy"
    "width=0.5 height=0.5 out_red_gain=0.2 out_blue_offset=0.625 in_green_gamma=0.05 clamp_out_white=1 clamp_out_black=0|width=480 height=270 out_red_gain=2 out_blue_offset=1.25 in_green_gamma=0.5 clamp_out_white=on clamp_out_black=off"
    # Beyond 0..1 (FFmpeg passes numbers as written): clamped to the effect's own ranges.
    "width=20 height=-1 out_gain=3 in_offset=-2 falloff=7 mix=1.5|width=15000 height=0 out_gain=10 in_offset=-5 falloff=exponential mix=1"
  )
  for row in "${cases[@]}"; do
    frei=${row%%|*} cmd=${row#*|}
    declare -A want=()
    for a in $frei; do want[${a%%=*}]=${a#*=}; done
    last=0
    for line in "${info[@]}"; do
      read -r i name type def <<<"$line"
      [[ -n ${want[$name]+x} ]] && last=$i
    done
    params=()
    for line in "${info[@]}"; do
      read -r i name type def <<<"$line"
      ((i > last)) && break
      v=${want[$name]-$def}
      [[ $type == 4 ]] && v=${want[$name]-}
      [[ $type == 0 ]] && { [[ $v == 1 ]] && v=y || v=n; }
      params+=("$v")
    done
    unset want
    joined=$(IFS='|'; echo "${params[*]}")
    ffmpeg -v error -y -i photo.png -vf "frei0r=ovalith:$joined" -f rawvideo -pix_fmt rgb24 f.rgb
    sets=("${geometry[@]}")
    for a in $cmd; do sets+=(--set "$a"); done
    render photo.png c.png "${sets[@]}"
    raw c.png c.rgb
    same f.rgb c.rgb "frei0r $frei against --set $cmd"
  done
  ;;
ffmpeg-clip)
  # A lossless RGB clip, so that both sides read the same pixels; keys in seconds follow the
  # frame's time (FFmpeg passes milliseconds, the plug-in takes them as such).
  ffmpeg -v error -y -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -frames:v 8 \
    -vf setsar=1 -c:v ffv1 -pix_fmt bgr0 clip.mkv
  cat >keys.json <<'JSON'
{"width": [{"frame": "0s", "value": 200}, {"frame": "0.7s", "value": 700, "interpolation": "smooth"}],
 "height": 400, "feather": 120, "out_gain": [{"frame": "0s", "value": 0.2}, {"frame": "0.5s", "value": 0.9}],
 "falloff": "gaussian"}
JSON
  ffmpeg -v error -y -i clip.mkv -vf "frei0r=ovalith:$work/keys.json" -f rawvideo -pix_fmt rgb24 f.rgb
  mkdir frames
  render clip.mkv frames/f.####.png --preset keys.json
  ffmpeg -v error -y -i frames/f.%04d.png -f rawvideo -pix_fmt rgb24 c.rgb
  same f.rgb c.rgb "a keyed preset over a clip"
  # Keys on frame numbers, with the rate the preset states (the clip's 10 frames a second);
  # the command counts the clip's frames itself and takes the preset without it.
  cat >frames.json <<'JSON'
{"origin": [{"frame": 0, "value": [200, 300]}, {"frame": 7, "value": [500, 250]}],
 "frame_rate": 10,
 "width": 300, "height": 300, "feather": 100, "out_gain": 0.3}
JSON
  grep -v frame_rate frames.json >frames-command.json
  ffmpeg -v error -y -i clip.mkv -vf "frei0r=ovalith:$work/frames.json" -f rawvideo -pix_fmt rgb24 f.rgb
  rm -r frames && mkdir frames
  render clip.mkv frames/f.####.png --preset frames-command.json
  ffmpeg -v error -y -i frames/f.%04d.png -f rawvideo -pix_fmt rgb24 c.rgb
  same f.rgb c.rgb "a preset keyed on frames at its frame_rate"
  ;;
melt)
  # MLT's parameters by name and by index: the vignette preset and a grade over it.
  for params in "preset=vignette out_gain=0.04" "0=vignette 24=0.04"; do
    # shellcheck disable=SC2086
    melt -silent -profile "$work/square.profile" photo.png out=0 -filter frei0r.ovalith $params \
      -consumer avformat:m.png frames=1 vcodec=png update=1 >/dev/null 2>&1
    raw m.png m.rgb
    render photo.png c.png --preset vignette --set out_gain=0.4
    raw c.png c.rgb
    same m.rgb c.rgb "melt -filter frei0r.ovalith $params"
  done
  ;;
melt-keys)
  # Keyframes in MLT's animation syntax against the command's keys on the same frames.
  mkdir seq m c
  for i in $(seq 0 49); do ln -s ../photo.png "seq/f.$(printf %04d "$i").png"; done
  melt -silent -profile "$work/square.profile" photo.png out=49 -filter frei0r.ovalith \
    "width=0=0.2;49=0.6" "out_gain=0=0.02;20=0.08" height=0.5 \
    -consumer avformat:m/m%04d.png vcodec=png >/dev/null 2>&1
  render seq/f.####.png c/c.####.png --frames 0-49 \
    --set width@0=20% --set width@49=60% --set out_gain@0=0.2 --set out_gain@20=0.8 \
    --set height=270 --set feather=50
  # MLT numbers its files from 1.
  ffmpeg -v error -y -start_number 1 -i m/m%04d.png -f rawvideo -pix_fmt rgb24 m.rgb
  ffmpeg -v error -y -i c/c.%04d.png -f rawvideo -pix_fmt rgb24 c.rgb
  [[ $(stat -c %s m.rgb) == $((50 * W * H * 3)) ]] || fail "melt wrote $(stat -c %s m.rgb) bytes"
  same m.rgb c.rgb "melt keyframes against the command's keys"
  ;;
gstreamer)
  # The element by its name, with the preset and properties set.
  gst-inspect-1.0 frei0r-filter-ovalith >inspect.txt 2>&1 || fail "no frei0r-filter-ovalith"
  grep -q "out-gain" inspect.txt || fail "no out-gain property"
  gst-launch-1.0 -q filesrc location=photo.png ! pngdec ! videoconvert ! \
    video/x-raw,format=BGRA ! frei0r-filter-ovalith preset=spotlight out-gain=0.05 \
    window-type=1 ! videoconvert ! video/x-raw,format=RGB ! filesink location=g.rgb
  render photo.png c.png --preset spotlight --set out_gain=0.5 --set window_type=rectangle
  raw c.png c.rgb
  same g.rgb c.rgb "gst-launch frei0r-filter-ovalith preset=spotlight out-gain=0.05"
  # The origin, a frei0r position, is two properties.
  gst-launch-1.0 -q filesrc location=photo.png ! pngdec ! videoconvert ! \
    video/x-raw,format=BGRA ! frei0r-filter-ovalith origin-x=0.25 origin-Y=0.75 width=0.3 \
    height=0.3 out-gain=0.05 ! videoconvert ! video/x-raw,format=RGB ! filesink location=g.rgb
  render photo.png c.png --set origin=240,405 --set width=288 --set height=162 \
    --set feather=50 --set out_gain=0.5
  raw c.png c.rgb
  same g.rgb c.rgb "gst-launch frei0r-filter-ovalith origin-x=0.25 origin-Y=0.75"
  ;;
robust)
  # Sizes (one pixel, odd, 16384 wide), the same buffer in and out, a bad preset, a module that
  # does not load: never a crash, nothing on stdout, one line on stderr, frames unchanged.
  for size in "1 1" "3 1" "1 5" "641 427" "16384 2"; do
    read -r w h <<<"$size"
    head -c $((w * h * 4)) /dev/urandom >in.bgra
    "$tiny" "$plugin" render "$w" "$h" in.bgra out.bgra 0 0=vignette 3=0.5 >stdout.txt 2>stderr.txt
    [[ ! -s stdout.txt && ! -s stderr.txt ]] || fail "$w x $h: output on stdout or stderr"
    "$tiny" "$plugin" inplace "$w" "$h" in.bgra same.bgra 0=vignette 3=0.5 >stdout.txt 2>&1
    same out.bgra same.bgra "$w x $h: in == out" 4
  done
  # On odd sizes the filter equals the command too (FFmpeg pads such rows; the tiny host does not).
  ffmpeg -v error -y -i photo.png -vf scale=641:427,setsar=1 -pix_fmt rgb24 odd.png
  raw odd.png odd.bgra bgra
  "$tiny" "$plugin" render 641 427 odd.bgra out.bgra 0=desaturated-surround
  render odd.png c.png --preset desaturated-surround
  raw c.png c.bgra bgra
  same out.bgra c.bgra "641 x 427 through the tiny host" 4
  # Failures pass the frame through, each with one line on stderr.
  head -c $((64 * 8 * 4)) /dev/urandom >in.bgra
  echo '{"feather": "wide"}' >bad.json
  for preset in no-such-preset "$work/bad.json" "$work"; do
    "$tiny" "$plugin" render 64 8 in.bgra out.bgra "0=$preset" 24=0.5 >stdout.txt 2>stderr.txt
    [[ ! -s stdout.txt ]] || fail "preset '$preset': output on stdout"
    [[ $(wc -l <stderr.txt) == 1 ]] || fail "preset '$preset': not one line on stderr"
    same in.bgra out.bgra "preset '$preset' passes the frame through" 4
  done
  echo '{"width": [{"frame": 0, "value": 100}, {"frame": 10, "value": 500}]}' >frames.json
  "$tiny" "$plugin" render 64 8 in.bgra out.bgra "0=$work/frames.json" >stdout.txt 2>stderr.txt
  grep -q frame_rate stderr.txt || fail "keys on frames without a rate were not refused"
  same in.bgra out.bgra "a preset without its frame rate passes the frame through" 4
  echo 'not a module' >broken.so
  OVALITH_MODULE=$work/broken.so "$tiny" "$plugin" render 64 8 in.bgra out.bgra 24=0.5 \
    >stdout.txt 2>stderr.txt
  [[ ! -s stdout.txt && $(wc -l <stderr.txt) == 1 ]] || fail "a broken module: not one line"
  same in.bgra out.bgra "a module that does not load passes the frame through" 4
  ;;
kdenlive)
  # The effect description lists every parameter of the plug-in, at the default it reports
  # (Kdenlive's defaults are the filter's own values, shown multiplied by the factor); a Kdenlive
  # project using the effect renders through melt as the command renders the same values.
  xml=$src/frei0r/kdenlive/frei0r_ovalith.xml
  xmllint --noout "$xml"
  while read -r i name type def; do
    [[ $name == preset || $name == origin ]] && continue
    line=$(grep "name=\"$name\"" "$xml") || fail "$name missing from the Kdenlive description"
    shown=$(sed -n 's/.* default="\([^"]*\)".*/\1/p' <<<"$line")
    awk -v s="$shown" -v d="$def" 'BEGIN { exit !(s - d < 1e-9 && d - s < 1e-9) }' ||
      fail "$name: Kdenlive's default $shown is not the plug-in's $def"
  done < <("$tiny" "$plugin" info $W $H)
  sed "s|PHOTO|$work/photo.png|" "$src/tests/frei0r/project.kdenlive" >project.kdenlive
  mkdir seq k c
  for i in $(seq 0 49); do ln -s ../photo.png "seq/f.$(printf %04d "$i").png"; done
  melt -silent project.kdenlive -consumer avformat:k/k%04d.png vcodec=png >/dev/null 2>&1
  render seq/f.####.png c/c.####.png --frames 0-49 \
    --preset spotlight --set width@0=30% --set width@49=60% --set height=270 \
    --set out_gain=0.5 --set falloff=gaussian
  ffmpeg -v error -y -start_number 1 -i k/k%04d.png -f rawvideo -pix_fmt rgb24 k.rgb
  ffmpeg -v error -y -i c/c.%04d.png -f rawvideo -pix_fmt rgb24 c.rgb
  [[ $(stat -c %s k.rgb) == $((50 * W * H * 3)) ]] || fail "melt wrote $(stat -c %s k.rgb) bytes"
  same k.rgb c.rgb "the Kdenlive project through melt"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
