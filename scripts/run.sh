#!/usr/bin/env bash
# Builds and starts the service on the simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
echo "The service program is not built yet; what exists is the platform layer and the primitives." >&2
echo "Run 'bash scripts/test.sh' to exercise them." >&2
