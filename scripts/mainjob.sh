#!/usr/bin/env bash
# The main job: installs what it needs, builds the plug-in and the test host, then lets the host load
# the plug-in and record a simulated camera on loopback. Arguments go to tools/mainjob.py
# (for example --seconds 30, --transport udp, --outage 10:5).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ "$(id -u)" = 0 ]; then
  bash scripts/setup.sh
fi
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target Torvane torvane_host
exec /usr/bin/python3 tools/mainjob.py --build-dir "$build" "$@"
