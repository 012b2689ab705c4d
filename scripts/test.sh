#!/usr/bin/env bash
# Every test, twice: once with warnings as errors, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the concurrency stress suite and the plug-in's tests under
# ThreadSanitizer, and a bounded run of the IOCTL fuzzer over its corpus.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"
# The tests that show windows start a display of their own (tests/win32gui); no other test may
# put a window, such as a message box waiting for a click, on the desktop of whoever runs this.
unset DISPLAY

echo "== The product includes only its Windows interfaces"
"$root/scripts/check-includes.sh"

echo "== Build with warnings as errors"
"$root/scripts/build.sh" build-ci -DVEXLO_WERROR=ON
echo "== Tests"
ctest --test-dir "$root/build-ci" --output-on-failure -j "$jobs"

echo "== Build with AddressSanitizer and UndefinedBehaviorSanitizer"
# -O1 with line tables, as the sanitizers are usually built: their reports keep exact lines and
# the build takes a third of the time -O2 -g does.
"$root/scripts/build.sh" build-sanitize -DVEXLO_WERROR=ON -DVEXLO_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
echo "== Tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"

# ThreadSanitizer excludes AddressSanitizer, so it has a build of its own, of the stress suite,
# the plug-in's tests and what they need only.
echo "== Build the stress suite and the plug-in's tests with ThreadSanitizer"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_WERROR=ON -DVEXLO_TSAN=ON >/dev/null
cmake --build "$root/build-tsan" --target driver_stress_tests asioplugin_tests
echo "== Stress suite under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$root/build-tsan/tests/driver/driver_stress_tests"
# The plug-in's tests, but for the loopback cases of 256 channels: instrumented, the test host
# cannot fill 256 halves before the device takes them. The device host's client leaves a
# finished thread of each registry notification unjoined at exit, which is not the plug-in's.
echo "== The plug-in's tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0 "$root/build-tsan/tests/asioplugin/asioplugin_tests" \
  --gtest_filter='-*256Channels'

echo "== IOCTL fuzzer, bounded run"
"$root/scripts/fuzz.sh"
