#!/usr/bin/env bash
# Builds the project and serves the camera-light app service on the simulated
# device until Ctrl-C. Further arguments go to the program (--socket PATH, for one).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j 8 --target granitor-appservice granitor-appservice-client

socket=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "--socket" ] && [ $((i + 1)) -lt ${#args[@]} ]; then socket=${args[i + 1]}; fi
done
private_runtime=""
if [ -z "$socket" ]; then
  # The default socket lives in the user's runtime directory; without one, a private one.
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    private_runtime=$(mktemp -d "${TMPDIR:-/tmp}/granitorsdk-runtime.XXXXXX")
    export XDG_RUNTIME_DIR=$private_runtime
  fi
  socket=$XDG_RUNTIME_DIR/granitorsdk/appservice.sock
fi

echo "Serving the camera-light app service on $socket (simulated device); Ctrl-C stops it."
echo "Try, in another terminal:"
echo "  build/bin/granitor-appservice-client --socket $socket CameraLight TurnCameraLightOnForTime '{\"time\":10}'"
status=0
build/bin/granitor-appservice --appservice --simulated-device "$@" || status=$?
if [ -n "$private_runtime" ]; then rm -rf "$private_runtime"; fi
exit $status
