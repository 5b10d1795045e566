#!/usr/bin/env bash
# Benchmarks: the application (built against the loopback test site, as for the end-to-end tests) beside a bare
# WebKitGTK window (bench/reference.c), alternating runs under Xvfb and a private D-Bus session. Prints figures
# and ratios; asserts nothing. Takes about (30 s + 60 s + a few seconds) x 2 x ROUNDS.
#
#   bench/run.sh [--rounds N] [--quiet-seconds S] [--hidden-seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/e2e.sh --build-only
mkdir -p build/bench
cc -O2 -Wall -Wextra -o build/bench/reference bench/reference.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
[ -x build/e2e/velmora-deveri ] || { echo "velmora-deveri is not built yet"; exit 0; }
export PYTHONDONTWRITEBYTECODE=1
[ "$(id -u)" -eq 0 ] && export VELMORA_TEST_NO_SANDBOX=1
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- \
  /usr/bin/python3 bench/bench.py --app "$PWD/build/e2e/velmora-deveri" --reference "$PWD/build/bench/reference" "$@"
