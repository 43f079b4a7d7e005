// Benchmark of the stand-in encoding library's H.264 encoder on one core: for 1280x720 and
// 1920x1080, the cost of an IDR picture (every macroblock intra) and of a P picture of a mostly
// static desktop (only a moving block changing), reported separately, plus the frames per second
// of a run with one IDR every 300 frames. Two desktops: the synthetic one of the encoder tests
// (text window, moving block) at the given QP, and the graphics stand-in's desktop (smooth ramps,
// moving block, frame counter) at the pipeline's QP: the product's bitrate lets the rate control
// sink to its floor there, so that is the QP of the pipeline's key frames. Native build; see run.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Desktop.h"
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

enum class Content { kSynthetic, kGraphicsStandin };

void Render(Content content, int width, int height, int n, vrk::testing::Nv12Frame& f) {
    if (content == Content::kSynthetic) {
        vrk::testing::RenderDesktop(width, height, n, f);
        return;
    }
    std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2);
    kvgfx::RenderDesktopNV12(0, width, height, n, nv12.data(), width);
    f.width = width;
    f.height = height;
    f.luma.assign(nv12.begin(), nv12.begin() + static_cast<ptrdiff_t>(width) * height);
    f.chroma.assign(nv12.begin() + static_cast<ptrdiff_t>(width) * height, nv12.end());
}

void Run(Content content, int width, int height, int frames, int qp) {
    vrk::H264StreamConfig config;
    vrk::H264ConfigForDisplaySize(width, height, config);
    config.profileIdc = 100;
    config.levelIdc = 40;
    vrk::H264Encoder encoder(config);
    const char* name = content == Content::kSynthetic ? "synthetic desktop" : "graphics stand-in desktop";

    // Pre-render a cycle of pictures so the benchmark measures the encoder, not the renderer.
    const int cycle = 64;
    std::vector<vrk::testing::Nv12Frame> pictures(cycle);
    for (int i = 0; i < cycle; ++i) Render(content, config.width, config.height, i, pictures[i]);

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
            std::printf("vrk: %dx%d %s QP %d: %d frames (one IDR every %d) at %.1f frames/s\n", width, height, name,
                        qp, frames, idrInterval, frames / seconds);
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
    const int pipelineQp = argc > 3 ? std::atoi(argv[3]) : 10;   // the rate control's floor
    std::printf("h264 stand-in encoder, one thread (targets: 1920x1080 IDR at most 12 ms on the synthetic desktop; "
                "1280x720 at least 60 frames/s)\n");
    for (Content content : {Content::kSynthetic, Content::kGraphicsStandin}) {
        const int q = content == Content::kSynthetic ? qp : pipelineQp;
        Run(content, 1280, 720, frames, q);
        Run(content, 1920, 1080, frames, q);
    }
    return 0;
}
