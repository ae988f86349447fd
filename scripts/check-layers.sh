#!/usr/bin/env bash
# Fails when a project include runs up the layers:
#   platform <- device-access/primitives <- device-access/protocol <- {device-access, simulator}
#   <- app-service (the component's interface header only) <- tools, tests, bench, fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder: the include prefixes it may use besides its own folder
allowed() {
  case $1 in
    platform/core/*) echo "platform/core/" ;;
    platform/runtime/*) echo "platform/core/ platform/runtime/" ;;
    platform/*) echo "platform/" ;;
    device-access/primitives/*) echo "platform/ device-access/primitives/" ;;
    device-access/protocol/*) echo "platform/ device-access/protocol/" ;;
    device-access/*) echo "platform/ device-access/" ;;
    simulator/*) echo "platform/ device-access/protocol/ simulator/" ;;
    # The program publishes the simulated driver (--simulated-device).
    app-service/SimulatedDevice.cpp) echo "platform/ app-service/ simulator/SysifDriver.h device-access/protocol/SystemInterfaceDevice.h" ;;
    app-service/*) echo "platform/ app-service/ device-access/ICMisc.h device-access/MiscError.h device-access/MiscModelNoType.h" ;;
    *) echo "" ;;  # tools, tests, bench, fuzz: anything
  esac
}

status=0
while IFS= read -r file; do
  rules=$(allowed "$file")
  [ -n "$rules" ] || continue
  own=${file%/*}/
  while IFS= read -r inc; do
    ok=0
    [[ $inc == "$own"* ]] && ok=1
    for r in $rules; do [[ $inc == "$r"* ]] && ok=1; done
    if [ $ok -eq 0 ]; then
      echo "$file includes \"$inc\", which runs up the layers" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.h' '*.cpp' '*.hpp' '*.cc')
[ $status -eq 0 ] && echo "layers: no include runs up"
exit $status
