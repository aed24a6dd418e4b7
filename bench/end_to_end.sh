#!/usr/bin/env bash
# Whole jobs of `ovalith render` beside the tools a user would otherwise run on the same files:
# FFmpeg's own transcode of each clip (same encoder and settings, no filter), `ffmpeg -vf
# vignette`, and oiiotool grading an image sequence. The clips and sequences are made once
# from a photograph (a slow zoom) in WORKDIR. Each pair runs in turn, RUNS times; the figures
# are the medians of wall time and peak memory (GNU time), and the ratios are taken pair by
# pair, so that a machine whose speed drifts still gives a fair ratio.
#
#   bench/end_to_end.sh OVALITH MODULE PRESETS_DIR [WORKDIR] [RUNS] [THREADS] [CASES]
#
# Clips are also rendered with the grade at identity (read, convert, encode alone), as are
# sequences: the price of the pipeline beside the effect's.
#
# THREADS (default: every core) goes to all three tools. CASES picks some of: prores1080
# prores2160 h264 ffv1 exr tiff (default: all).
set -euo pipefail

ovalith=${1:?usage: end_to_end.sh OVALITH MODULE PRESETS_DIR [WORKDIR] [RUNS] [THREADS] [CASES]}
export OVALITH_MODULE=${2:?the effect module (Ovalith.so)}
presets=${3:?the presets folder}
work=${4:-${TMPDIR:-/tmp}/ovalith-end-to-end}
runs=${5:-3}
threads=${6:-$(nproc)}
cases=${7:-prores1080 prores2160 h264 ffv1 exr tiff}
photo=${OVALITH_BENCH_PHOTO:-/usr/share/backgrounds/mate/nature/Dune.jpg}
timer=/usr/bin/time  # GNU time (Debian's "time"): wall seconds and peak resident memory

for tool in ffmpeg oiiotool "$timer"; do
  command -v "$tool" >/dev/null || { echo "end_to_end: $tool not found (scripts/install-deps.sh)" >&2; exit 2; }
done
[ -f "$photo" ] || { echo "end_to_end: no photograph at $photo (mate-backgrounds)" >&2; exit 2; }
mkdir -p "$work/out"
cd "$work"

zoom() {  # a slow zoom over the photograph at SIZE, 25 frames a second
  echo "scale=2*${1%x*}:-2,zoompan=z='1+0.0015*on':d=1:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':s=$1:fps=25"
}
create() {  # NAME, then ffmpeg's arguments; made once
  [ -e "$1" ] && return
  echo "making $1" >&2
  local name=$1
  shift
  ffmpeg -v error -y "$@" "$name.part.${name##*.}" && mv "$name.part.${name##*.}" "$name"
}
sine=(-f lavfi -i "sine=frequency=440:sample_rate=48000")
loop=(-loop 1 -i "$photo")

# One run of a command: "wall-seconds peak-KiB"; a failure stops the benchmark.
measure() {
  if ! "$timer" -f "%e %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1; then
    echo "end_to_end: failed: $*" >&2
    tail -5 "$work/run.log" >&2
    exit 1
  fi
  cat "$work/time.txt"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# NAME, then commands as strings: the first is ovalith's, the second the yardstick the ratios
# are taken against, any further one also measured against the first.
compare() {
  local name=$1
  shift
  local cmds=("$@") n=$#
  local -a walls peaks ratios
  for ((r = 0; r < runs; ++r)); do
    for ((i = 0; i < n; ++i)); do
      read -r wall peak < <(measure sh -c "${cmds[i]}")
      walls[i]+="$wall "
      peaks[i]+="$peak "
      if [ "$i" -eq 0 ]; then
        first=$wall
      else
        ratios[i]+="$(awk -v a="$first" -v b="$wall" 'BEGIN {print (b > 0) ? a / b : 0}') "
      fi
    done
  done
  printf '%s (%d runs, %s threads)\n' "$name" "$runs" "$threads"
  local w0 p0
  w0=$(echo "${walls[0]}" | tr ' ' '\n' | grep . | median)
  p0=$(echo "${peaks[0]}" | tr ' ' '\n' | grep . | median)
  for ((i = 0; i < n; ++i)); do
    local w p line
    w=$(echo "${walls[i]}" | tr ' ' '\n' | grep . | median)
    p=$(echo "${peaks[i]}" | tr ' ' '\n' | grep . | median)
    line=$(printf '  %-58.58s wall %7.2f s  peak %6.0f MiB' "${cmds[i]}" "$w" "$(awk -v k="$p" 'BEGIN {print k / 1024}')")
    if [ "$i" -gt 0 ]; then
      local rw
      rw=$(echo "${ratios[i]}" | tr ' ' '\n' | grep . | median)
      line+=$(printf '  ovalith/this: wall %.2fx  peak %.2fx' "$rw" "$(awk -v a="$p0" -v b="$p" 'BEGIN {print a / b}')")
    fi
    echo "$line"
  done
}

ov="$ovalith render --threads $threads --force --preset $presets/vignette.json"
ovIdentity="$ovalith render --threads $threads --force"
ff="ffmpeg -v error -y -threads $threads"
echo "end_to_end: $(nproc) cores, $threads threads for every tool; $runs runs of each, in turn"

for c in $cases; do
  case $c in
    prores1080 | prores2160)
      size=1920x1080 secs=8
      [ "$c" = prores2160 ] && size=3840x2160 secs=4
      clip=$c.mov
      create "$clip" "${loop[@]}" "${sine[@]}" -filter_complex "[0:v]$(zoom $size),format=yuv422p10le[v]" \
        -map "[v]" -map 1:a -t $secs -c:v prores_ks -profile:v 3 -c:a pcm_s16le -ac 2
      enc="-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -c:a copy"
      compare "$c: ${secs} s of ${size} ProRes 422 HQ 10-bit with PCM audio" \
        "$ov $clip out/ov.mov" "$ff -i $clip $enc out/ff.mov" "$ff -i $clip -vf vignette $enc out/fv.mov" \
        "$ovIdentity $clip out/id.mov"
      ;;
    h264)
      create h264.mp4 "${loop[@]}" -vf "$(zoom 1920x1080),format=yuv420p" -t 8 -c:v libx264 -crf 18
      enc="-c:v libx264 -crf 18 -pix_fmt yuv420p"
      compare "h264: 8 s of 1920x1080 H.264 8-bit" \
        "$ov h264.mp4 out/ov.mp4" "$ff -i h264.mp4 $enc out/ff.mp4" "$ff -i h264.mp4 -vf vignette $enc out/fv.mp4" \
        "$ovIdentity h264.mp4 out/id.mp4"
      ;;
    ffv1)
      create ffv1.mkv "${loop[@]}" -vf "$(zoom 1920x1080),format=gbrp10le" -t 8 -c:v ffv1 -level 3
      enc="-c:v ffv1 -level 3 -pix_fmt gbrp10le"
      compare "ffv1: 8 s of 1920x1080 FFV1 RGB 10-bit" \
        "$ov ffv1.mkv out/ov.mkv" "$ff -i ffv1.mkv $enc out/ff.mkv" "$ff -i ffv1.mkv -vf vignette $enc out/fv.mkv"
      ;;
    exr | tiff)
      ext=$c fmt=rgb48le extra=()
      [ "$c" = tiff ] && ext=tif
      [ "$c" = exr ] && fmt=gbrpf32le extra=(-compression none -format half)
      mkdir -p "seq_$c" "out/$c"
      [ -e "seq_$c/f.0100.$ext" ] || ffmpeg -v error -y "${loop[@]}" -vf "$(zoom 1920x1080),format=$fmt" \
        -frames:v 100 -start_number 1 "${extra[@]}" "seq_$c/f.%04d.$ext"
      compare "$c: 100 frames of 1920x1080 $([ "$c" = exr ] && echo "half EXR" || echo "16-bit TIFF")" \
        "$ov seq_$c/f.####.$ext out/$c/ov.####.$ext --frames 1-100" \
        "oiiotool --threads $threads seq_$c/f.#.$ext --frames 1-100 --mulc 0.6 --powc 0.833 -o out/$c/oi.#.$ext" \
        "$ovIdentity seq_$c/f.####.$ext out/$c/id.####.$ext --frames 1-100"
      ;;
    *)
      echo "end_to_end: no case '$c' (prores1080 prores2160 h264 ffv1 exr tiff)" >&2
      exit 2
      ;;
  esac
done
