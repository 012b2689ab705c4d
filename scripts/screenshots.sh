#!/usr/bin/env bash
# Screenshots of the visible windows for the README (docs/*.png): the GUI tests' dialog, its open
# list and system menu, and a message box, each on a private Xvfb with openbox
# (scripts/gui-display.sh). Needs a build with the tests: screenshots.sh [build-folder]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-ci}
program=$build/tests/win32gui/gui_test_program
if [ ! -x "$program" ]; then
  echo "error: $program is missing; build first (./scripts/build.sh build-ci)" >&2
  exit 1
fi

capture() {
  local docs=$1 program=$2
  # Waits up to 5 s for the window titled $1; prints its X window.
  window() {
    local id=""
    for _ in $(seq 100); do
      id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
      [ -n "$id" ] && break
      sleep 0.05
    done
    [ -n "$id" ] || { echo "error: no window \"$1\" appeared" >&2; return 1; }
    echo "$id"
  }
  "$program" show >/dev/null 2>&1 &
  local shown=$!
  local dialog
  dialog=$(window "Test Dialog")
  sleep 0.5
  import -window "$dialog" "$docs/dialog.png"
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  # The list open, the pointer on its third item.
  xdotool mousemove $((X + 150)) $((Y + 79)) click 1
  sleep 0.3
  xdotool mousemove $((X + 100)) $((Y + 120))
  sleep 0.3
  import -window root -crop 372x250+$((X - 10))+$((Y - 10)) +repage "$docs/dialog-list.png"
  xdotool key Escape
  sleep 0.2
  # The system menu with its added item, from Alt+Space.
  xdotool key alt+space
  sleep 0.4
  import -window root -crop 372x250+$((X - 10))+$((Y - 10)) +repage "$docs/dialog-system-menu.png"
  xdotool key Escape
  sleep 0.2
  xdotool key Escape
  wait "$shown" || true

  "$program" messagebox "The device (serial: VX1234) is configured to use a sample rate that it does not support (192 kHz). Please change the sample rate from your DAW." "Vexlo ASIO Control Panel" >/dev/null 2>&1 &
  local box=$!
  local boxWindow
  boxWindow=$(window "Vexlo ASIO Control Panel")
  sleep 0.5
  import -window "$boxWindow" "$docs/message-box.png"
  xdotool key Return
  wait "$box" || true
}

export -f capture
"$root/scripts/gui-display.sh" run -- bash -c "capture '$root/docs' '$program'"
echo "screenshots in $root/docs: dialog.png dialog-list.png dialog-system-menu.png message-box.png"
