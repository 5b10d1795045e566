#!/usr/bin/env bash
# Builds and starts the application. Without a display it starts it under Xvfb and a private D-Bus session, waits
# for its window to show content, takes a screenshot, prints the screenshot's path and ends the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/app -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF >/dev/null
cmake --build build/app -j "$(nproc)"
if [ ! -x build/app/velmora-deveri ]; then
  echo "velmora-deveri is not built yet: the application does not exist yet."
  exit 0
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/app/velmora-deveri "$@"
fi

# Headless: observe the application from outside, through the X server only.
headless='
set -euo pipefail
out=build/app/run
mkdir -p "$out"
shot="$PWD/$out/screenshot.png"
# The web process sandbox cannot start as root; the platform turns it off only when asked.
[ "$(id -u)" -eq 0 ] && export VELMORA_TEST_NO_SANDBOX=1
build/app/velmora-deveri "$@" >"$out/velmora.log" 2>&1 &
pid=$!
end() { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap end EXIT
window=""
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || { echo "the application ended early:"; cat "$out/velmora.log"; exit 1; }
  window=$(xwininfo -root -children | sed -n "s/^ *\(0x[0-9a-f]*\) \"Velmora Deveri\":.*/\1/p" | head -n 1)
  if [ -n "$window" ] && xwininfo -id "$window" | grep -q "IsViewable"; then break; fi
  window=""
  sleep 0.1
done
[ -n "$window" ] || { echo "no window \"Velmora Deveri\" appeared"; exit 1; }
# The window maps before the web view has drawn: wait until the page area (below the menu bar) holds more than
# the background.
for _ in $(seq 300); do
  import -window "$window" "$shot"
  [ "$(convert "$shot" -crop +0+40 +repage -format "%k" info:)" -gt 8 ] && break
  sleep 0.1
done
echo "window $window shown; screenshot: $shot"
'
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- bash -c "$headless" run "$@"
