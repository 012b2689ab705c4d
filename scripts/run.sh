#!/usr/bin/env bash
# The main job: build, then bring the simulated interface up under the driver and show what it reports.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
echo "Building..."
"$root/scripts/build.sh" build >/dev/null
"$root/build/tools/bringup/vexlo-bringup"
