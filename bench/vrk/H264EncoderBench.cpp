// Benchmark of the stand-in encoding library's H.264 encoder on one core: for 1280x720 and
// 1920x1080, the cost of an IDR picture (every macroblock intra) and of a P picture of a mostly
// static desktop (the synthetic desktop with only its moving block changing), reported
// separately, plus the frames per second of a run with one IDR every 300 frames. Native build;
// see run.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "H264Encoder.h"
#include "SyntheticDesktop.h"

using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Run(int width, int height, int frames, int qp) {
    vrk::H264StreamConfig config;
    vrk::H264ConfigForDisplaySize(width, height, config);
    config.profileIdc = 100;
    config.levelIdc = 40;
    vrk::H264Encoder encoder(config);

    // Pre-render a cycle of pictures so the benchmark measures the encoder, not the renderer.
    const int cycle = 64;
    std::vector<vrk::testing::Nv12Frame> pictures(cycle);
    for (int i = 0; i < cycle; ++i) vrk::testing::RenderDesktop(config.width, config.height, i, pictures[i]);

    std::vector<uint8_t> au;
    std::vector<double> idrMs, pMs;
    size_t idrBytes = 0, pBytes = 0;
    const int idrInterval = 300;   // one IDR every 10 s at 30 fps
    const int idrRuns = 16;        // extra IDR pictures, so the IDR figure is a median too
    const auto start = Clock::now();
    for (int n = 0; n < frames + idrRuns; ++n) {
        const vrk::testing::Nv12Frame& f = pictures[n % cycle];
        vrk::H264Picture picture{f.luma.data(), config.width, f.chroma.data(), config.width};
        const bool idr = n % idrInterval == 0 || n >= frames;
        const auto t0 = Clock::now();
        encoder.Encode(picture, idr, qp, au);
        const double ms = Ms(Clock::now() - t0);
        if (n == frames - 1) {
            const double seconds = Ms(Clock::now() - start) / 1000.0;
            std::printf("vrk: %dx%d QP %d: %d frames (one IDR every %d) at %.1f frames/s\n", width, height, qp,
                        frames, idrInterval, frames / seconds);
        }
        (idr ? idrMs : pMs).push_back(ms);
        (idr ? idrBytes : pBytes) += au.size();
    }
    std::printf("vrk: %dx%d IDR median %.2f ms (min %.2f ms, %zu pictures, %.1f KiB each); "
                "P median %.3f ms (max %.3f ms, %.1f kbit each)\n",
                width, height, Median(idrMs), *std::min_element(idrMs.begin(), idrMs.end()), idrMs.size(),
                idrBytes / 1024.0 / idrMs.size(), Median(pMs), pMs.empty() ? 0.0 : *std::max_element(pMs.begin(), pMs.end()),
                pMs.empty() ? 0.0 : 8.0 * pBytes / 1000.0 / pMs.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    const int qp = argc > 2 ? std::atoi(argv[2]) : 26;
    std::printf("h264 stand-in encoder, one thread (targets: 1920x1080 IDR at most 12 ms; 1280x720 at least 60 "
                "frames/s)\n");
    Run(1280, 720, frames, qp);
    Run(1920, 1080, frames, qp);
    return 0;
}
