#!/usr/bin/env bash
# The filter's own cost per frame and its pacing: builds pipeline_bench with the product (into
# build/, or $BUILD_DIR), then streams the real filter through a real graph (filter -> Sample
# Grabber) under Wine over the stand-ins for every configuration: both Direct3D paths, 1280x720
# and 1920x1080, 30 and 60 frames per second, a static and a moving desktop, 600 frames each
# (KV_BENCH_FRAMES). Prints one "pipeline:" line per configuration, the targets a configuration
# missed below it, and a summary. Exits 0 when every target is met, 3 when one is missed.
# Extra arguments restrict the runs, e.g. bench/pipeline/run.sh dx11 1920x1080 60.
# --profile (first argument) runs the chosen configurations as a sampling profile of the
# streaming thread instead: where the filter's own processor time goes, by function.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
frames=${KV_BENCH_FRAMES:-600}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" >/dev/null
fi
build_log=$(cmake --build "$build" -j4 --target pipeline_bench 2>&1) || { echo "$build_log" >&2; exit 1; }
cd "$build/bench-pipeline"
export WINEDLLOVERRIDES="d3d11,dxgi,d3d9,dxva2=n;mscoree,mshtml="

wanted() {   # every extra argument must match one field of the configuration
  local arg
  for arg in "${filters[@]}"; do
    [[ " $* " == *" $arg "* ]] || return 1
  done
}
profile=0
if [ "${1:-}" = "--profile" ]; then
  profile=1
  shift
fi
filters=("$@")
missed=0
for dx in 11 9; do
  for size in 1280x720 1920x1080; do
    for fps in 30 60; do
      for desktop in static moving; do
        wanted "dx$dx" "$size" "$fps" "$desktop" || continue
        status=0
        args=(--dx "$dx" --width "${size%x*}" --height "${size#*x}" --fps "$fps" --desktop "$desktop" --frames "$frames")
        if [ "$profile" -eq 1 ]; then
          echo "profile of dx$dx $size ${fps}fps $desktop:"
          "$build/wine-run.sh" pipeline_bench.exe "${args[@]}" --profile 1 | python3 "$here/symbolize.py" KVSecureSourceFilter.dll
          continue
        fi
        "$build/wine-run.sh" pipeline_bench.exe "${args[@]}" || status=$?
        case $status in
          0) ;;
          3) missed=$((missed + 1)) ;;
          *) echo "pipeline: dx$dx $size ${fps}fps $desktop: the run failed ($status)"; missed=$((missed + 1)) ;;
        esac
      done
    done
  done
done
if [ "$missed" -eq 0 ]; then
  echo "pipeline: every target met"
else
  echo "pipeline: $missed configuration(s) missed a target"
  exit 3
fi
