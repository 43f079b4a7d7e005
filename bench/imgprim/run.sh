#!/usr/bin/env bash
# Builds the image-primitive benchmark natively with the host compiler and runs it on one thread,
# pinned to one processor (KV_BENCH_CPU, default 2) so that the variants, libyuv and memcpy are
# measured on the same core. OMP_NUM_THREADS is 1, or KV_BENCH_OMP_THREADS (a count, or "unset" to
# leave it unset as the filter's host process does). Each benchmark runs KV_BENCH_REPETITIONS times (default 20), the
# repetitions of all benchmarks interleaved in random order so that a busy moment of the machine
# does not fall on one benchmark only, and is reported as mean, median, min and standard deviation
# of its repetitions; compare the min and median figures, and repeat the run when other work
# shares the machine.
# Needs g++, cmake, ninja, libyuv-dev and libbenchmark-dev (tools/install-deps.sh installs them).
# Extra arguments go to the benchmark (e.g. --benchmark_filter=Avx).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$repo/build-bench-imgprim}
cpu=${KV_BENCH_CPU:-2}
reps=${KV_BENCH_REPETITIONS:-20}
omp=${KV_BENCH_OMP_THREADS:-1}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ >/dev/null
build_log=$(cmake --build "$build" 2>&1) || { echo "$build_log" >&2; exit 1; }
pin=()
if command -v taskset >/dev/null 2>&1 && taskset -c "$cpu" true 2>/dev/null; then
  pin=(taskset -c "$cpu")
else
  echo "note: not pinned to a processor (taskset missing or processor $cpu not available)" >&2
fi
if [ "$omp" = unset ]; then
  unset OMP_NUM_THREADS
else
  export OMP_NUM_THREADS=$omp
fi
exec "${pin[@]}" "$build/imgprim_bench" --benchmark_min_time=0.1 \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
