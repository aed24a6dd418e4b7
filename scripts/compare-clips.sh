#!/usr/bin/env bash
# Runs one table of clip command lines (render to .mov/.mp4/.mkv and sequences, depths,
# --downsample, parts, sound, info, track, --follow, refusals) with two builds of ovalith, each
# in a fresh copy of the same fixture folder, and diffs what they do: stdout, stderr and exit
# code of each line, and the md5 of every file each line writes. Timings in the summaries are
# masked. Prints the differing lines (nothing but the count when the builds agree).
#
#   scripts/compare-clips.sh OLD/ovalith NEW/ovalith [WORKDIR]
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2")
work=${3:-$(mktemp -d /tmp/ovalith-compare.XXXXXX)}
mkdir -p "$work/fixtures"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
(
  cd "$work/fixtures"
  ff -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest h264.mp4
  ff -f lavfi -i testsrc2=size=256x144:rate=25 -t 1 -c:v prores_ks -pix_fmt yuv422p10le pro.mov
  ff -f lavfi -i testsrc2=size=200x120:rate=24 -t 1 -c:v ffv1 -pix_fmt rgb24 rgb.mkv
  ff -f lavfi -i testsrc2=size=160x120:rate=24 -t 1 -c:v ffv1 -pix_fmt yuva444p10le alpha.mkv
  ff -f lavfi -i testsrc2=size=176x144:rate=24 -t 1 -c:v mjpeg -pix_fmt yuvj420p jpeg.avi
  ff -f lavfi -i testsrc=size=2x2:rate=24 -t 0.25 -c:v libx264 -pix_fmt yuv420p tiny.mp4
  ff -f lavfi -i testsrc=size=8x200:rate=24 -t 0.25 -c:v ffv1 -pix_fmt rgb24 narrow.mkv
  ff -f lavfi -i testsrc=size=6x6:rate=24 -t 0.25 -c:v prores_ks -pix_fmt yuv422p10le small.mov
  ff -f lavfi -i testsrc2=size=160x120:rate=24 -frames:v 48 -c:v libx264 -pix_fmt yuv420p whole.mkv
  head -c $(($(stat -c%s whole.mkv) / 2)) whole.mkv >cut.mkv
  for i in 1 2 3; do ff -f lavfi -i testsrc2=size=96x64 -frames:v 1 -ss "0.$i" seq.$i.png; done
  cp /usr/share/doc/opencv-doc/examples/data/vtest.avi . 2>/dev/null || true
  echo "not a clip" >notes.txt
)
# One command line a row, run in the fixture folder (VAR=VALUE words first set the environment).
table=(
  "render h264.mp4 o.mov"
  "render h264.mp4 o.mp4"
  "render h264.mp4 o.mkv"
  "render h264.mp4 o.####.png --frames 0-3"
  "render h264.mp4 o.####.exr --frames 2-4 --depth 32f"
  "render h264.mp4 o.mov --depth 16"
  "render h264.mp4 o.mkv --depth 32f"
  "render h264.mp4 o.mov --downsample 2"
  "render h264.mp4 o.mp4 --start 0.5 --duration 0.75"
  "render h264.mp4 o.mkv --frames 10-20"
  "render h264.mp4 o.mp4 --audio-codec aac --audio-bitrate 96k"
  "render h264.mp4 o.mp4 --crf 30 -p vignette"
  "render h264.mp4 o.mov --host premiere"
  "render h264.mp4 o.mov --threads 1"
  "render pro.mov o.mov"
  "render pro.mov o.mkv --depth 8"
  "render pro.mov o.####.tif --frames 0-2 --depth 16"
  "render rgb.mkv o.mkv"
  "render rgb.mkv o.mp4 --downsample 4"
  "render alpha.mkv o.mov"
  "render alpha.mkv o.mkv --depth 32f"
  "render jpeg.avi o.mkv"
  "render jpeg.avi o.mp4"
  "render tiny.mp4 o.mov"
  "render narrow.mkv o.mkv --threads 3"
  "render small.mov o.mkv --downsample 2"
  "render cut.mkv o.mkv"
  "OVALITH_FFMPEG_LOG=1 render cut.mkv o.mkv"
  "render whole.mkv o.mkv --save-preset p.json"
  "render seq.#.png o.mov --frames 1-3 --fps 24000/1001"
  "render seq.#.png o.mkv --frames 1-3 --depth 16"
  "render vtest.avi o.mp4 --frames 0-30"
  "render h264.mp4 o.txt"
  "render notes.txt o.mov"
  "render h264.mp4 o.mov --fps 30"
  "render h264.mp4 o.mp4 --codec prores_ks"
  "render missing.mp4 o.mov"
  "info h264.mp4"
  "info pro.mov --json"
  "info alpha.mkv --depth 16"
  "info jpeg.avi"
  "info cut.mkv"
  "track whole.mkv --at 80,60 --box 24x24 --save-preset t.json --frames 0-12"
  "track whole.mkv --at 80,60 --box 24x24 --method kcf --save-preset t.json"
  "render whole.mkv o.mkv --follow 80,60 --follow-box 24x24 --frames 0-12"
  "render vtest.avi o.mkv --follow face --frames 0-10"
)
mask() { sed -E 's/ @ 0x[0-9a-f]+]/ @ 0x]/g; s/[0-9]+\.[0-9]+ s \([0-9.]+ fps\)/T s (F fps)/g; s/in [0-9.]+ s/in T s/g; s/[0-9.]+ (ms|fps|Mpix\/s)/N \1/g'; }
run() { # BINARY ROW-INDEX OUTDIR
  local bin=$1 i=$2 out=$3 dir="$work/run-$4-$2"
  rm -rf "$dir" && cp -a "$work/fixtures" "$dir"
  (cd "$dir" && find . -type f -exec md5sum {} + | sort >"$dir.before")
  set +e
  local row=${table[$i]} envs=""
  while [[ $row =~ ^([A-Z_]+=[^ ]*)\ (.*)$ ]]; do
    envs+="${BASH_REMATCH[1]} " row=${BASH_REMATCH[2]}
  done
  (cd "$dir" && eval "env $envs \"$bin\" $row" >"$dir.out" 2>"$dir.err" </dev/null)
  echo "exit $?" >"$out"
  set -e
  { echo "== stdout"; mask <"$dir.out"; echo "== stderr"; mask <"$dir.err"; } >>"$out"
  # Matroska writes random UIDs, TIFF and EXR the time they were written: those are compared by
  # their packets (Matroska) or decoded pixels (TIFF, EXR) and their stream headers.
  (cd "$dir" && find . -type f -exec md5sum {} + | sort) | comm -13 "$dir.before" - |
    while read -r sum file; do
      case $file in
        *.mkv) sum="packets $( (cd "$dir" && ffmpeg -nostdin -v error -i "$file" -map 0 -c copy \
          -f framemd5 - && ffprobe -v error -show_streams "$file" </dev/null) | md5sum | cut -c1-32)" ;;
        *.tif | *.exr) sum="pixels $( (cd "$dir" && ffmpeg -nostdin -v error -i "$file" -f framemd5 - &&
          ffprobe -v error -show_streams "$file" </dev/null) | md5sum | cut -c1-32)" ;;
      esac
      echo "$file  $sum"
    done | sort >>"$out"
  rm -rf "$dir" "$dir.before" "$dir.out" "$dir.err"
}
differ=0
for i in "${!table[@]}"; do
  run "$old" "$i" "$work/old.$i" old
  run "$new" "$i" "$work/new.$i" new
  if ! diff -u "$work/old.$i" "$work/new.$i" >"$work/diff.$i"; then
    differ=$((differ + 1))
    echo "### ovalith ${table[$i]}"
    cat "$work/diff.$i"
  fi
done
echo "${#table[@]} command lines, $differ differ (results in $work)"
