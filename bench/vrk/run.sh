#!/bin/sh
# Builds and runs the H.264 stand-in encoder benchmark natively (host g++, -O3 -mssse3 as the library is built, one thread,
# pinned to processor KV_BENCH_CPU, default 2). Prints, for 1280x720 and 1920x1080, the frames
# per second of a mostly static desktop and the IDR and P picture times separately, for the
# encoder tests' synthetic desktop at QP qp and the graphics stand-in's desktop at QP pipeline-qp.
# Usage: bench/vrk/run.sh [frames] [qp] [pipeline-qp]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${TMPDIR:-/tmp}/kv-bench-vrk
cpu=${KV_BENCH_CPU:-2}
mkdir -p "$out"
g++ -std=c++17 -O3 -mssse3 -Wall -Wextra \
    -I"$root/standins/vrk/h264" -I"$root/tests/vrk/h264" -I"$root/standins/gfx" \
    "$here/H264EncoderBench.cpp" "$root"/standins/vrk/h264/*.cpp "$root/standins/gfx/Desktop.cpp" -o "$out/h264_encoder_bench"
if command -v taskset >/dev/null 2>&1 && taskset -c "$cpu" true 2>/dev/null; then
    exec taskset -c "$cpu" "$out/h264_encoder_bench" "$@"
fi
echo "note: not pinned to a processor (taskset missing or processor $cpu not available)" >&2
exec "$out/h264_encoder_bench" "$@"
