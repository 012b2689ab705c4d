#!/usr/bin/env bash
# The main job: build, start the device host with the default device (in loopback) on a fresh
# machine root, register the ASIO plug-in as an installer does, and stream through it with the
# package's own ASIO host for a few seconds: every channel's audio played and checked
# sample-exact as it comes back. Everything it started is stopped at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${VEXLO_RUN_SECONDS:-5}
"$root/scripts/install-deps.sh"
echo "Building (build/)..."
"$root/scripts/build.sh" build >/dev/null
bin="$root/build/bin"

# A machine root of its own unless VEXLO_MACHINE_ROOT names one; a made one goes afterwards.
if [ -n "${VEXLO_MACHINE_ROOT:-}" ]; then
  machine=$VEXLO_MACHINE_ROOT
  cleanup=(true)
else
  machine=$(mktemp -d "${TMPDIR:-/tmp}/vexlo-run-XXXXXX")
  cleanup=(rm -rf "$machine")
fi
export VEXLO_MACHINE_ROOT=$machine
plugin="$bin/Vexlo ASIO Plugin.dll"
devhost=("$bin/vexlo-devhost" --root "$machine")

"${devhost[@]}" start
panel_pid=
stop_everything() {
  if [ -n "$panel_pid" ]; then kill "$panel_pid" 2>/dev/null || true; fi
  "$bin/vexlo-regsvr" -u -s "$plugin" >/dev/null 2>&1 || true
  "${devhost[@]}" stop
  "${cleanup[@]}"
}
trap stop_everything EXIT
"${devhost[@]}" signal 1 loopback >/dev/null

echo
echo "== The audio interfaces as the plug-in and the control panel see them"
"$bin/vexlo-devices" list
echo
echo "== Registering the plug-in (vexlo-regsvr)"
"$bin/vexlo-regsvr" "$plugin"
echo
echo "== The ASIO drivers a host finds"
"$bin/vexlo-asiohost" list
echo
"$bin/vexlo-asiohost" info

panel="$bin/Vexlo ASIO Control Panel.exe"
if [ -n "${DISPLAY:-}" ] && [ -x "$panel" ]; then
  echo
  echo "== The control panel, beside the stream"
  "$panel" &
  panel_pid=$!
fi

echo
echo "== Streaming through the plug-in for $seconds s: 256 channels each way at 48 kHz, 64 frames a half,"
echo "   every channel's audio checked sample-exact as the device loops it back"
"$bin/vexlo-asiohost" loopback --rate 48000 --buffer 64 --seconds "$seconds"
