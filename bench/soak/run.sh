#!/bin/bash
# The filter's long soak: an hour (or the seconds given) of steered runs of one filter through a
# real Wine graph with the stand-ins, on the Direct3D 11 path (dx9 as the second argument for the
# other), printing a resource line a minute ("soak: minute N runs R frames F handles H
# private_kb P heap_kb K heap_blocks B") and failing when handles or private bytes grew from the
# second minute to the end, or private bytes or heap bytes in use grew over the run's last half.
# Uses the lifecycle test executable of an existing build (build/, or $BUILD_DIR; two soaks at once
# need two build directories, each with its own Wine prefix). KV_SOAK_RUN_SECONDS sets each run's
# length, KV_SOAK_EVERY_RUN=1 prints the line after every run (bench/README.md).
# Usage: bench/soak/run.sh [seconds] [dx11|dx9]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${1:-3600}
path=${2:-dx11}
dir="$build/tests/bin/filter_lifecycle_tests"
[ -x "$dir/filter_lifecycle_tests.exe" ] || { echo "build the tests first (./test.sh or cmake --build $build)" >&2; exit 1; }
case "$path" in
  dx11) filter='Agent/LifecycleSoak.DISABLED_SteeredRuns/Soak_Dx11' ;;
  dx9) filter='Agent/LifecycleSoak.DISABLED_SteeredRuns/Soak_Dx9' ;;
  *) echo "unknown path $path" >&2; exit 1 ;;
esac
cd "$dir"
export KV_SOAK_SECONDS="$seconds"
export WINEDLLOVERRIDES="d3d11,dxgi,d3d9,dxva2=n;mscoree,mshtml="
exec "$build/wine-run.sh" ./filter_lifecycle_tests.exe --gtest_also_run_disabled_tests --gtest_filter="$filter"
