#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build "$BUILD_DIR" -j "$(nproc)"
./tools/check-imports.sh "$BUILD_DIR"
cd "$BUILD_DIR"
# Wine's own service processes (services.exe, explorer.exe, winedevice.exe, ...) start with the
# first Windows process of a wineserver's life and inherit its standard error. Started by a test,
# they would hold that test's output pipe open for as long as other tests keep the wineserver
# alive, and ctest would wait on the pipe until the test's time-out. So one persistent wineserver
# and its services start here, outside ctest, and end when the run does.
export WINEPREFIX="$PWD/wineprefix"
wineserver -p || true
trap 'wineserver -k 2>/dev/null || true' EXIT
./wine-run.sh cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
ctest --output-on-failure -j "$(nproc)" "$@"
