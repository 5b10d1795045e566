#!/usr/bin/env bash
# End-to-end tests: builds the application against a loopback test site (build/e2e) and runs tests/e2e under
# Xvfb and a private D-Bus session. Artifacts (screenshots) are left in build/e2e/e2e-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/e2e
mkdir -p "$build/keys"
# A signing key made for this build folder only; its public half is built into the test binary.
if [ ! -f "$build/keys/update.pub" ]; then
  minisign -G -W -p "$build/keys/update.pub" -s "$build/keys/update.key" >/dev/null
fi
pubkey=$(base64 -w0 "$build/keys/update.pub")
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON -DVELMORA_TESTS=OFF \
  -DVELMORA_SITE_ADDRESS=http://127.0.0.1:47613 -DVELMORA_WWW_SITE_HOST=localhost \
  -DVELMORA_UPDATE_ENDPOINT=http://127.0.0.1:47613/indir/latest.json -DVELMORA_UPDATE_PUBKEY="$pubkey" >/dev/null
cmake --build "$build" -j "$(nproc)"
# bench/run.sh uses the same build.
[ "${1:-}" = "--build-only" ] && exit 0
export PYTHONDONTWRITEBYTECODE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  dbus-run-session -- /usr/bin/python3 tests/e2e/run_e2e.py --build "$build" "$@"
