#!/usr/bin/env bash
# Single-thread speed of the shipped presets (and of the defaults) with two effect modules side
# by side: `ovalith bench` (its 1080p test chart with soft detail and film grain) renders each
# preset at every depth with BASELINE and with MODULE in turn, ROUNDS times; the figures are
# medians of ns per pixel, and each ratio MODULE / BASELINE is the median of the ratios taken
# round by round, so that a machine whose speed drifts still gives a fair ratio.
#
#   bench/preset_speed.sh OVALITH BASELINE MODULE [ROUNDS] [THREADS]
#
# THREADS defaults to 1. BASELINE is typically the module built from main.
set -euo pipefail

ovalith=${1:?usage: preset_speed.sh OVALITH BASELINE MODULE [ROUNDS] [THREADS]}
baseline=${2:?the module to compare against}
module=${3:?the module measured}
rounds=${4:-5}
threads=${5:-1}
presets="vignette spotlight desaturated-surround defaults"
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT

# One `ovalith bench` run: lines "PRESET DEPTH WHICH ROUND NS_PER_PIXEL".
run() {  # PRESET WHICH MODULE ROUND
  local args=()
  [ "$1" != defaults ] && args=(--preset "$1")
  "$ovalith" bench --module "$3" "${args[@]}" --threads "$threads" --frames 5 |
    awk -v p="$1" -v w="$2" -v r="$4" '$1 ~ /^(8|16|bgra8|32f)$/ { print p, $1, w, r, $3 * 1e6 / (1920 * 1080) }'
}

for ((r = 1; r <= rounds; ++r)); do
  for p in $presets; do
    run "$p" base "$baseline" "$r" >>"$raw"
    run "$p" new "$module" "$r" >>"$raw"
  done
done

echo "Threads: $threads. 1920x1080, ns per pixel (medians of $rounds rounds) and MODULE / BASELINE."
printf '%-22s %-6s %10s %10s %8s\n' preset depth baseline module ratio
awk '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { v[$1 " " $2 " " $3 " " $4] = $5; keys[$1 " " $2] = 1; round[$4] = 1; order[$1 " " $2] = NR }
  END {
    for (k in keys) {
      b = ""; m = ""; q = ""
      for (r in round) {
        b = b " " v[k " base " r]; m = m " " v[k " new " r]; q = q " " v[k " new " r] / v[k " base " r]
      }
      split(k, f, " ")
      printf "%-22s %-6s %10.1f %10.1f %8.3f\n", f[1], f[2], median(b), median(m), median(q) | "sort"
    }
  }' "$raw"
