#!/usr/bin/env bash
# The reliability figures: the concurrency stress suite under ThreadSanitizer, the fault
# injection and the client-protocol fuzzer against real device hosts under AddressSanitizer and
# UBSan, each printing what it ran.
#
#   scripts/reliability.sh          CI's counts: 3 stress rounds, 100 of each repeated fault,
#                                   10000 fuzzed protocol messages
#   scripts/reliability.sh --long   30 stress rounds of 2 s, 100 of each fault, 1000000 fuzzed
#                                   messages (about half an hour, most of it the fuzzer)
#
# VEXLO_STRESS_ROUNDS, VEXLO_STRESS_MS, VEXLO_FAULT_CYCLES, VEXLO_PROTOCOL_FUZZ_COUNT and
# VEXLO_PROTOCOL_FUZZ_SEED override the counts; a finding names the seed that shows it again.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"

if [ "${1:-}" = "--long" ]; then
  export VEXLO_STRESS_ROUNDS=${VEXLO_STRESS_ROUNDS:-30} VEXLO_STRESS_MS=${VEXLO_STRESS_MS:-2000}
  export VEXLO_PROTOCOL_FUZZ_COUNT=${VEXLO_PROTOCOL_FUZZ_COUNT:-1000000}
fi
export VEXLO_FAULT_CYCLES=${VEXLO_FAULT_CYCLES:-100}

echo "== Build the stress suite with ThreadSanitizer"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_WERROR=ON -DVEXLO_TSAN=ON >/dev/null
cmake --build "$root/build-tsan" --target driver_stress_tests
echo "== Build the fault-injection suite with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_WERROR=ON \
  -DVEXLO_SANITIZE=ON >/dev/null
cmake --build "$root/build-sanitize" --target devhost_fault_tests

figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
pattern='^(stress:|seed |finding)|fuzzed messages|meanwhile|clients killed|surprise removals|plug cycles|^host:'
# Runs one suite, shows its results and figures (all of its output when it fails) and keeps the
# figures for the summary.
run() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  grep -E "^\[ +(OK|FAILED) +\]|$pattern" "$log" || true
  grep -E "$pattern" "$log" >>"$figures" || true
  if [ "$status" -ne 0 ]; then
    echo "error: $1 failed (exit code $status); its output follows" >&2
    grep -vE '^(client [0-9]+ |vexlo-devhost: client|interface )' "$log" | tail -n 200 >&2
  fi
  rm -f "$log"
  return "$status"
}

echo "== Stress suite under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run "$root/build-tsan/tests/driver/driver_stress_tests"
echo "== Fault injection and protocol fuzzing under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run "$root/build-sanitize/tests/devhost/devhost_fault_tests"

echo "== Figures"
cat "$figures"
