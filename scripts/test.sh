#!/usr/bin/env bash
# Runs every test: unit tests (also under ASan + UBSan), the page-script tests, the fuzz harnesses for a bounded
# time, and the end-to-end tests of the real binary under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
jobs=$(nproc)
status=0
step() { echo; echo "=== $*"; }

step "build and unit tests"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs" -L unit) || status=1

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_GTK=OFF -DVELMORA_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" -L unit -E '^js$') || status=1

if [ -x scripts/fuzz.sh ]; then
  step "fuzzing"
  bash scripts/fuzz.sh || status=1
fi

if [ -x scripts/e2e.sh ]; then
  step "end-to-end tests"
  bash scripts/e2e.sh || status=1
fi

echo
if [ $status -eq 0 ]; then echo "all tests passed"; else echo "SOME TESTS FAILED"; fi
exit $status
