#!/usr/bin/env bash
# A private X display for the GUI tests: Xvfb on a display number it picks itself, with openbox as
# the window manager (stacking, activation, topmost), torn down again by `stop`.
#
#   gui-display.sh start <state-folder>   starts both; writes <state-folder>/display (":N")
#   gui-display.sh stop <state-folder>    ends both and removes the state
#   gui-display.sh run -- command...      starts, runs the command with DISPLAY set, stops
#
# `start` never fails and never waits long: when no display can be had (Xvfb or openbox missing,
# or either does not come up within its wait) it says why on standard error, leaves no display
# file, and the GUI tests skip with that reason. Both processes end by themselves after an hour
# at the latest, so an interrupted test run leaves nothing behind for long.
set -uo pipefail

lifetime=3600   # seconds
startWait=10    # seconds, for each of Xvfb and openbox
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() {
  echo "usage: $0 start <state-folder> | stop <state-folder> | run -- command..." >&2
  exit 2
}

# Why the display cannot be had goes here; the tests show it when they skip.
unavailable() {
  echo "gui-display: $1" >&2
  printf '%s\n' "$1" >"$state/unavailable"
  stop_session
  # A test run goes on without the GUI tests; a command that needs the display cannot.
  [ "$mode" = run ] && exit 1
  exit 0
}

stop_session() {
  for name in openbox xvfb; do
    if [ -f "$state/$name.pid" ]; then
      kill "$(cat "$state/$name.pid")" 2>/dev/null
      rm -f "$state/$name.pid"
    fi
  done
  rm -f "$state/display"
}

start_session() {
  mkdir -p "$state"
  stop_session
  rm -f "$state/unavailable"
  command -v Xvfb >/dev/null || unavailable "Xvfb is not installed (Debian package xvfb; scripts/install-deps.sh installs it)"
  command -v openbox >/dev/null || unavailable "openbox is not installed (Debian package openbox; scripts/install-deps.sh installs it)"

  # Xvfb picks a free display number and writes it to the pipe once it accepts connections.
  local fifo="$state/displayfd"
  rm -f "$fifo"
  mkfifo "$fifo"
  timeout --signal=TERM "$lifetime" Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$fifo" >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/xvfb.pid"
  local number=""
  read -r -t "$startWait" number <"$fifo"
  rm -f "$fifo"
  [ -n "$number" ] || unavailable "Xvfb did not start within ${startWait} s (see $state/xvfb.log)"
  local display=":$number"

  DISPLAY=$display timeout --signal=TERM "$lifetime" openbox --sm-disable --config-file "$here/gui-display-openbox.xml" \
    >"$state/openbox.log" 2>&1 &
  echo $! >"$state/openbox.pid"
  # openbox is ready once it has announced itself on the root window.
  local deadline=$((SECONDS + startWait))
  until DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    [ "$SECONDS" -lt "$deadline" ] || unavailable "openbox did not start within ${startWait} s (see $state/openbox.log)"
    kill -0 "$(cat "$state/openbox.pid")" 2>/dev/null || unavailable "openbox ended at start (see $state/openbox.log)"
    sleep 0.1
  done
  printf '%s\n' "$display" >"$state/display"
  echo "gui-display: Xvfb with openbox on $display"
}

mode=${1:-}
case "$mode" in
  start)
    [ $# -eq 2 ] || usage
    state=$2
    start_session
    ;;
  stop)
    [ $# -eq 2 ] || usage
    state=$2
    stop_session
    ;;
  run)
    [ "${2:-}" = "--" ] && [ $# -ge 3 ] || usage
    shift 2
    state=$(mktemp -d)
    trap 'stop_session; rm -rf "$state"' EXIT
    start_session
    DISPLAY=$(cat "$state/display") "$@"
    ;;
  *)
    usage
    ;;
esac
