#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer, then runs each from its seed corpus for SECONDS (default 20). Any finding (a
# sanitizer report, a failed check, a crash, an input slower than 10 s, more than 2 GB)
# fails the run; libFuzzer writes the input to build/fuzz/findings/<target>-*.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     targets: pixels events text images clips preview track
# New inputs go to build/fuzz/corpus/<target>/, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(pixels events text images clips preview track)
jobs=${JOBS:-$(nproc)}
clang=${CLANG:-clang-14}
clangxx=${CLANGXX:-clang++-14}

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="$clangxx" \
  -DOVALITH_FUZZ=ON -DOVALITH_SANITIZE=address,undefined,float-cast-overflow -DOVALITH_WERROR=ON \
  -DOVALITH_BUILD_TESTS=OFF -DOVALITH_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j"$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0
mkdir -p build/fuzz/findings
failed=()
for t in "${targets[@]}"; do
  echo "== fuzz $t for ${seconds} s"
  mkdir -p "build/fuzz/corpus/$t"
  # Leaks inside OpenImageIO are told apart (fuzz/lsan.supp) only by full allocation stacks.
  unwind=1
  [[ $t == images ]] && unwind=0
  # Clip seeds are a few KB: larger inputs only decode more of the same frames, slower. The
  # clip reader warns on stderr about every damaged stream, which is every other input here;
  # the target's checks and the sanitizers still report, on libFuzzer's own copy of stderr.
  extra=()
  [[ $t == clips || $t == track ]] && extra=(-max_len=16384 -close_fd_mask=2)
  if ! ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=$unwind build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      "${extra[@]}" -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$t-" \
      "build/fuzz/corpus/$t" "fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1; then
    failed+=("$t")
    grep -E '^(==[0-9]+==ERROR|SUMMARY)|^[A-Za-z].*(weight|wrote|refused|differently|left|failed|non-finite)' \
      "build/fuzz/$t.log" | head -n 8 || true
    echo "   full report: build/fuzz/$t.log"
  else
    grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" || true
  fi
done
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs under build/fuzz/findings/)"
  exit 1
fi
