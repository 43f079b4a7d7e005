#!/usr/bin/env bash
# Runs one fuzz harness of the build tree under Wine, in the build tree's prefix, with the
# graphics stand-in loaded: tools/fuzz/run.sh <harness> [--cases N] [--seed S] [--verbose]
# (BUILD_DIR picks another build tree; build it first, e.g. cmake --build build -j4).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
harness=${1:?usage: tools/fuzz/run.sh <harness> [--cases N] [--seed S] [--verbose]}
shift
dir="$BUILD_DIR/tools/fuzz/$harness"
[ -x "$dir/$harness.exe" ] || { echo "no $dir/$harness.exe: build it first" >&2; exit 2; }
cd "$dir"
WINEDLLOVERRIDES="d3d11,dxgi,d3d9,dxva2=n;mscoree,mshtml=" exec ../../../wine-run.sh "./$harness.exe" "$@"
