#!/usr/bin/env bash
# The main job: build, start the device host with the default device on a fresh machine root,
# show from a separate client process what the driver reports and a few seconds of streaming
# statistics, then stop the host.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
echo "Building..."
"$root/scripts/build.sh" build >/dev/null

# A machine root of its own unless VEXLO_MACHINE_ROOT names one; a made one goes afterwards.
if [ -n "${VEXLO_MACHINE_ROOT:-}" ]; then
  machine=$VEXLO_MACHINE_ROOT
  cleanup=()
else
  machine=$(mktemp -d "${TMPDIR:-/tmp}/vexlo-run-XXXXXX")
  cleanup=(rm -rf "$machine")
fi
devhost=("$root/build/bin/vexlo-devhost" --root "$machine")
"${devhost[@]}" start
trap '"${devhost[@]}" stop; "${cleanup[@]}"' EXIT
"${devhost[@]}" devices
echo
echo "The audio interfaces as the plug-in and the control panel see them (vexlo-devices list):"
VEXLO_MACHINE_ROOT="$machine" "$root/build/bin/vexlo-devices" list
echo
"$root/build/tools/bringup/vexlo-bringup" --root "$machine" --stream 3
echo
