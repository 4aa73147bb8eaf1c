#!/usr/bin/env bash
# Installs what is needed, builds the tree and runs every test.
#   scripts/test.sh             plain build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
# ZV_SKIP_INSTALL=1 skips the package step (for repeated local runs).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
if [ "${1:-}" = "--sanitize" ]; then mode=sanitize; fi

if [ "${ZV_SKIP_INSTALL:-0}" != 1 ]; then bash scripts/install-deps.sh; fi

jobs=$(nproc)
export CCACHE_MAXSIZE=20G
if [ "$mode" = sanitize ]; then
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  dir=build
  cmake -S . -B "$dir" -G Ninja
fi
bash scripts/refresh-moc.sh "$dir"
cmake --build "$dir" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
cd "$dir"
if command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j "$jobs" --timeout 600
else
  ctest --output-on-failure -j "$jobs" --timeout 600
fi
