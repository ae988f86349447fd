#!/usr/bin/env bash
# Builds the project and runs it on the simulated device. The app service is not
# built yet; until it is, this runs the device-access component end to end:
# activation by name, driver discovery, the session handshake, setting and
# reading the camera light's switch-off time (argument: seconds, default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target cmisc-demo
echo "The app service is not built yet; running the device-access component on the simulated device." >&2
exec build/bin/cmisc-demo "$@"
