#!/usr/bin/env bash
# Builds the IOCTL fuzzer (clang, libFuzzer, AddressSanitizer, UBSan) in build-fuzz/ and runs it.
#
#   scripts/fuzz.sh               a bounded run: the in-tree corpus, then a fixed number of new
#                                 inputs (FUZZ_RUNS, 15000 by default); what it is for: CI
#   scripts/fuzz.sh --long [SECS] a long run (default 1800 s) over a working corpus in
#                                 build-fuzz/corpus, with as many jobs as FUZZ_JOBS (the
#                                 processors by default); prints the executions and edge
#                                 coverage at the end. New findings land in build-fuzz/findings/.
#
# A finding is a file that reproduces it: build-fuzz/fuzz/driver_ioctl_fuzzer FILE. Once the
# fault is fixed the file goes into fuzz/corpus/ioctl/ as a regression input.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-fuzz
fuzzer=$build/fuzz/driver_ioctl_fuzzer
corpus=$root/fuzz/corpus/ioctl

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVEXLO_FUZZ=ON -DVEXLO_WERROR=ON >/dev/null
cmake --build "$build" --target driver_ioctl_fuzzer

# The device's registry lives in a temporary machine root; on tmpfs its commits cost nothing.
scratch=$(mktemp -d "${FUZZ_TMPDIR:-/dev/shm}/vexlo-fuzz-XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
# The world spans inputs and its kernel threads still run when the fuzzer exits, which
# LeakSanitizer's checks after an input and at exit take for leaks; the kernel's verifier checks
# what the driver holds whenever the world is rebuilt, and ASan checks everything else.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
options=(-detect_leaks=0 -timeout=60 -print_final_stats=1)

if [ "${1:-}" = "--long" ]; then
  seconds=${2:-1800}
  jobs=${FUZZ_JOBS:-$(nproc)}
  mkdir -p "$build/corpus" "$build/findings"
  cp -n "$corpus"/* "$build/corpus/"
  echo "== Fuzzing for $seconds s with $jobs jobs"
  "$fuzzer" "${options[@]}" -fork="$jobs" -ignore_crashes=1 -max_total_time="$seconds" \
    -artifact_prefix="$build/findings/" "$build/corpus" 2>&1 | tee "$build/long-run.log" | grep -E '^#[0-9]+:' | tail -n 1
  echo "== Corpus: $(ls "$build/corpus" | wc -l) inputs; findings: $(ls "$build/findings" | wc -l) (in $build/findings)"
else
  runs=${FUZZ_RUNS:-15000}
  work=$scratch/corpus
  mkdir -p "$work"
  cp "$corpus"/* "$work/"
  echo "== Fuzzing: the corpus, then $runs new inputs"
  "$fuzzer" "${options[@]}" -runs="$runs" -artifact_prefix="$scratch/" "$work" 2>&1 | grep -E '^#[0-9]+.*(INITED|DONE)|ERROR|SUMMARY|check failed|kernel stop' || true
  if ls "$scratch"/crash-* "$scratch"/timeout-* >/dev/null 2>&1; then
    mkdir -p "$build/findings"
    cp "$scratch"/crash-* "$scratch"/timeout-* "$build/findings/" 2>/dev/null || true
    echo "error: the fuzzer found a fault; the inputs that show it are in $build/findings" >&2
    exit 1
  fi
fi
