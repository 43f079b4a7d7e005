// ImgBgraToYuv420Bt709 at 1920x1080 on one thread, per code variant, against libyuv's ARGBToI420
// (same memory order: B, G, R, A) and a plain memcpy of the source frame, in one run; and the NV12
// chroma interleave that follows it in a surface conversion, against the plain byte loop. The
// conversions are timed once more on a 1920x64 frame (ConvertInL2/..., LibyuvArgbToI420InL2), whose source and planes stay in
// the second-level cache, so that the kernels' own instruction throughput shows apart from the
// memory traffic of a whole frame. Before a variant is timed its output is compared with the scalar
// reference of the tests, so a figure is never reported for a kernel that computes something else.
// Each benchmark reports the mean, median, minimum and spread of its repetitions (run.sh asks for
// several).
#include "compose/NV12ChromaInterleave.h"
#include "imgprim/ImgInitPlan.h"
#include "imgprim/ImgVariants.h"
#include "imgprim/ImgVectorExtensions.h"
#include "ImgReference.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// 480 KiB of source and 180 KiB of planes: within the 1 MiB second-level cache of current cores.
constexpr int kInL2Height = 64;

// The dispatched entry (Convert/Dispatch) runs the path ImgInit chooses, as in the filter.
[[maybe_unused]] const ImgStatus kInitStatus = ImgInit();

struct Frame {
    int height;
    std::vector<uint8_t> src, y, u, v, copy;
    explicit Frame(int rows)
        : height(rows), src(4 * kWidth * rows), y(kWidth * rows), u(kWidth * rows / 4), v(kWidth * rows / 4),
          copy(src.size())
    {
        std::mt19937 rng(1);
        for (auto& b : src)
            b = static_cast<uint8_t>(rng());
    }
};

Frame& TheFrame()
{
    static Frame f(kHeight);
    return f;
}

Frame& TheInL2Frame()
{
    static Frame f(kInL2Height);
    return f;
}

using ConvertFn = ImgStatus (*)(const uint8_t*, int32_t, uint8_t* const[3], const int32_t[3], ImgSize);

bool ComputeMatchesReference(ConvertFn fn, Frame& f)
{
    std::vector<uint8_t> y(f.y.size()), u(f.u.size()), v(f.v.size());
    imgref::BgraToYuv420(f.src.data(), 4 * kWidth, y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2,
                         kWidth, f.height);
    uint8_t* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int32_t steps[3] = {kWidth, kWidth / 2, kWidth / 2};
    return fn(f.src.data(), 4 * kWidth, planes, steps, ImgSize{kWidth, f.height}) == ImgStsNoErr && y == f.y &&
           u == f.u && v == f.v;
}

// Checked once per variant and frame (the benchmark function runs once per repetition and trial).
bool MatchesReference(ConvertFn fn, Frame& f)
{
    static std::map<std::pair<ConvertFn, const Frame*>, bool> checked;
    const auto key = std::make_pair(fn, &f);
    const auto it = checked.find(key);
    return it != checked.end() ? it->second : (checked[key] = ComputeMatchesReference(fn, f));
}

double Minimum(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// minPath: the lowest code path that has the variant's instructions; extensions: the wider vector
// extensions it needs beyond that (ImgVectorExtensions.h); f: the whole frame or the one that stays
// in the second-level cache.
void ConvertFrame(benchmark::State& state, ConvertFn fn, int32_t minPath, uint32_t extensions, Frame& f)
{
    uint64_t mask = 0;
    ImgGetCpuFeatures(&mask, nullptr);
    if (ImgChooseCodePath(mask).path < minPath || (ImgVectorExtensions() & extensions) != extensions) {
        state.SkipWithError("processor lacks this variant's instructions");
        return;
    }
    uint8_t* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int32_t steps[3] = {kWidth, kWidth / 2, kWidth / 2};
    if (!MatchesReference(fn, f)) {
        state.SkipWithError("output differs from the scalar reference");
        return;
    }
    for (auto _ : state) {
        fn(f.src.data(), 4 * kWidth, planes, steps, ImgSize{kWidth, f.height});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.src.size()));
}

void Convert(benchmark::State& state, ConvertFn fn, int32_t minPath, uint32_t extensions)
{
    ConvertFrame(state, fn, minPath, extensions, TheFrame());
}

void ConvertInL2(benchmark::State& state, ConvertFn fn, int32_t minPath, uint32_t extensions)
{
    ConvertFrame(state, fn, minPath, extensions, TheInL2Frame());
}

void LibyuvFrame(benchmark::State& state, Frame& f)
{
    for (auto _ : state) {
        libyuv::ARGBToI420(f.src.data(), 4 * kWidth, f.y.data(), kWidth, f.u.data(), kWidth / 2, f.v.data(),
                           kWidth / 2, kWidth, f.height);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.src.size()));
}

void LibyuvArgbToI420(benchmark::State& state)
{
    LibyuvFrame(state, TheFrame());
}

void LibyuvArgbToI420InL2(benchmark::State& state)
{
    LibyuvFrame(state, TheInL2Frame());
}

void MemcpySource(benchmark::State& state)
{
    Frame& f = TheFrame();
    for (auto _ : state) {
        std::memcpy(f.copy.data(), f.src.data(), f.src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.src.size()));
}

// The chroma of a 1920x1080 NV12 surface from the planar Cb and Cr that the conversion leaves.
struct ChromaPlanes {
    std::vector<uint8_t> cb, cr, nv12, expected;
    ChromaPlanes() : cb(kWidth / 2 * kHeight / 2), cr(cb.size()), nv12(2 * cb.size()), expected(nv12.size())
    {
        std::mt19937 rng(2);
        for (size_t i = 0; i < cb.size(); ++i) {
            cb[i] = static_cast<uint8_t>(rng());
            cr[i] = static_cast<uint8_t>(rng());
            expected[2 * i] = cb[i];
            expected[2 * i + 1] = cr[i];
        }
    }
};

void Nv12ChromaInterleave(benchmark::State& state)
{
    static ChromaPlanes c;
    InterleaveNV12Chroma(c.cb.data(), c.cr.data(), kWidth / 2, c.nv12.data(), kWidth, kWidth / 2, kHeight / 2);
    if (c.nv12 != c.expected) {
        state.SkipWithError("output differs from the byte loop");
        return;
    }
    for (auto _ : state) {
        InterleaveNV12Chroma(c.cb.data(), c.cr.data(), kWidth / 2, c.nv12.data(), kWidth, kWidth / 2, kHeight / 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.nv12.size()));
}

// The byte loop the interleave replaced, for reference.
void Nv12ChromaByteLoop(benchmark::State& state)
{
    static ChromaPlanes c;
    for (auto _ : state) {
        for (int j = 0; j < kHeight / 2; ++j) {
            const uint8_t* u = c.cb.data() + j * (kWidth / 2);
            const uint8_t* v = c.cr.data() + j * (kWidth / 2);
            uint8_t* out = c.nv12.data() + j * kWidth;
            for (int i = 0; i < kWidth / 2; ++i) {
                out[2 * i] = u[i];
                out[2 * i + 1] = v[i];
            }
            benchmark::ClobberMemory(); // keeps the compiler from turning the loop into another one
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.nv12.size()));
}

#define KV_IMG_BENCH_UNITS ->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Minimum)
// The same variants on the whole frame (Convert/...) and on the frame that stays in the cache.
#define KV_IMG_CONVERT_BENCH(fn)                                                                    \
    BENCHMARK_CAPTURE(fn, Sse2, ImgBgraToYuv420Bt709_Sse2, 0, 0) KV_IMG_BENCH_UNITS;                \
    BENCHMARK_CAPTURE(fn, Ssse3, ImgBgraToYuv420Bt709_Ssse3, 2, 0) KV_IMG_BENCH_UNITS;              \
    BENCHMARK_CAPTURE(fn, Sse41, ImgBgraToYuv420Bt709_Sse41, 4, 0) KV_IMG_BENCH_UNITS;              \
    BENCHMARK_CAPTURE(fn, Avx, ImgBgraToYuv420Bt709_Avx, 5, 0) KV_IMG_BENCH_UNITS;                  \
    BENCHMARK_CAPTURE(fn, Avx2, ImgBgraToYuv420Bt709_Avx2, 5, ImgVecAvx2) KV_IMG_BENCH_UNITS;       \
    BENCHMARK_CAPTURE(fn, Avx512bw, ImgBgraToYuv420Bt709_Avx512bw, 5, ImgVecAvx512bw) KV_IMG_BENCH_UNITS; \
    BENCHMARK_CAPTURE(fn, Avx512vbmi, ImgBgraToYuv420Bt709_Avx512vbmi, 5, ImgVecAvx512vbmi)         \
    KV_IMG_BENCH_UNITS;                                                                            \
    BENCHMARK_CAPTURE(fn, Dispatch, ImgBgraToYuv420Bt709, 0, 0) KV_IMG_BENCH_UNITS
KV_IMG_CONVERT_BENCH(Convert);
KV_IMG_CONVERT_BENCH(ConvertInL2);
BENCHMARK(LibyuvArgbToI420) KV_IMG_BENCH_UNITS;
BENCHMARK(LibyuvArgbToI420InL2) KV_IMG_BENCH_UNITS;
BENCHMARK(MemcpySource) KV_IMG_BENCH_UNITS;
BENCHMARK(Nv12ChromaInterleave) KV_IMG_BENCH_UNITS;
BENCHMARK(Nv12ChromaByteLoop) KV_IMG_BENCH_UNITS;

} // namespace

BENCHMARK_MAIN();
