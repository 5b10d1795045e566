#!/usr/bin/env bash
# Builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/app -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF >/dev/null
cmake --build build/app -j "$(nproc)"
if [ ! -x build/app/velmora-deveri ]; then
  echo "velmora-deveri is not built yet: the application does not exist yet."
  exit 0
fi
exec build/app/velmora-deveri "$@"
