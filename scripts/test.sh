#!/usr/bin/env bash
# Checks the formatting of every C++ file, then builds and runs every test three times, the
# project's own warnings failing the build
# (CMakePresets.json holds the same builds as presets): a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build (with float-to-integer overflow checks, which GCC leaves
# out of -fsanitize=undefined), and the threaded tests under ThreadSanitizer; then the render
# farm's tests on a Slurm cluster of one node (label farm, normal build); then runs each
# fuzz target for FUZZ_SECONDS (default 20; scripts/fuzz.sh).
# Any sanitizer report or fuzzing finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVALITH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== formatting (clang-format 14, .clang-format)"
format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || format=clang-format
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.h.in')
if ! "$format" --dry-run --Werror "${sources[@]}"; then
  echo "formatting: the files above differ from .clang-format; run: $format -i FILE..."
  exit 1
fi

echo "== normal build"
build build/test
ctest --test-dir build/test --output-on-failure -j"$jobs" -LE farm

echo "== address + undefined behaviour sanitizers"
build build/asan -DOVALITH_SANITIZE=address,undefined,float-cast-overflow -DOVALITH_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" -LE farm

echo "== thread sanitizer (threaded tests)"
build build/tsan -DOVALITH_SANITIZE=thread -DOVALITH_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L threads

echo "== render farm (a one-node Slurm cluster the tests start; skipped, with the reason, where"
echo "   its daemons cannot start)"
ctest --test-dir build/test --output-on-failure -L farm -V | grep -v "^[0-9]*: \[ *\(RUN\|OK\) "

echo "== fuzzing (clang, address + undefined behaviour sanitizers)"
JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
