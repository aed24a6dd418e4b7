#!/usr/bin/env bash
# The frei0r filter in FFmpeg beside the other ways to shade a clip with a vignette, on one
# 1080p clip (a slow zoom over a photograph, H.264, made once in WORKDIR):
#   ffmpeg -vf frei0r=ovalith:vignette   the effect through the frei0r plug-in
#   ffmpeg -vf frei0r=vignette           Debian's frei0r vignette (frei0r-plugins)
#   ffmpeg -vf vignette                  FFmpeg's own vignette filter
#   ovalith render --preset vignette     the command, Premiere Pro 8-bit as the plug-in renders
# Every job decodes the same clip and writes FFV1 4:2:0 (what the command writes to .mkv), so
# only the shading differs. The jobs run in turn, RUNS times; figures are median wall times,
# and the ratios are to the plug-in's, taken from the same run.
#
#   bench/frei0r.sh OVALITH PLUGIN_DIR [WORKDIR] [RUNS] [FRAMES]
set -euo pipefail
ovalith=${1:?usage: frei0r.sh OVALITH PLUGIN_DIR [WORKDIR] [RUNS] [FRAMES]}
export FREI0R_PATH=${2:?the folder holding ovalith.so}
work=${3:-${TMPDIR:-/tmp}/ovalith-frei0r-bench}
runs=${4:-3}
frames=${5:-120}
photo=/usr/share/backgrounds/mate/nature/Dune.jpg
[ -e /usr/lib/frei0r-1/vignette.so ] || { echo "frei0r.sh: Debian's vignette missing (frei0r-plugins)" >&2; exit 2; }
mkdir -p "$work"
cd "$work"
clip=zoom1080-$frames.mp4
if [ ! -e "$clip" ]; then
  ffmpeg -v error -y -loop 1 -i "$photo" -frames:v "$frames" \
    -vf "scale=3840:-2,zoompan=z='1+0.0015*on':d=1:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':s=1920x1080:fps=25" \
    -c:v libx264 -crf 18 -pix_fmt yuv420p "$clip.part.mp4"
  mv "$clip.part.mp4" "$clip"
fi
echo "clip: $clip, 1920x1080, $frames frames; $(nproc) threads (FFmpeg's default, the plug-in's and the command's)"

names=(frei0r-ovalith frei0r-vignette ffmpeg-vignette ovalith-render)
job() {
  case $1 in
    frei0r-ovalith) ffmpeg -v error -y -i "$clip" -vf frei0r=ovalith:vignette,format=yuv420p -c:v ffv1 out-$1.mkv ;;
    frei0r-vignette) ffmpeg -v error -y -i "$clip" -vf frei0r=vignette,format=yuv420p -c:v ffv1 out-$1.mkv ;;
    ffmpeg-vignette) ffmpeg -v error -y -i "$clip" -vf vignette -c:v ffv1 -pix_fmt yuv420p out-$1.mkv ;;
    ovalith-render) "$ovalith" render "$clip" out-$1.mkv --preset vignette --host premiere --depth 8 -y 2>/dev/null ;;
  esac
}
declare -A times
for ((r = 0; r < runs; r++)); do
  for n in "${names[@]}"; do
    t0=$(date +%s.%N)
    job "$n"
    t1=$(date +%s.%N)
    times[$n]+="$(echo "$t1 - $t0" | bc) "
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
base=$(median "${times[frei0r-ovalith]}")
printf '%-18s %10s %8s %14s\n' job "median s" fps "vs plug-in"
for n in "${names[@]}"; do
  m=$(median "${times[$n]}")
  printf '%-18s %10.3f %8.1f %13.2fx\n' "$n" "$m" "$(echo "$frames / $m" | bc -l)" "$(echo "$m / $base" | bc -l)"
done
