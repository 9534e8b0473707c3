#!/usr/bin/env bash
# The fault soak (not part of the tests): installs what it needs, builds the plug-in and the soak host,
# then runs misbehaving loopback cameras beside a good one against the plug-in and checks that memory
# and descriptors stay flat and no corrupt picture reaches the host. Arguments go to tools/soak/soak.py
# (for example --minutes 30, --good-transport udp, --keep).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ "$(id -u)" = 0 ]; then
  bash scripts/setup.sh
fi
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target Torvane torvane_soak_host
exec /usr/bin/python3 tools/soak/soak.py --build-dir "$build" --no-build "$@"
