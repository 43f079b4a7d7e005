// Fuzz harness: the records that the graphics driver's compose service writes back (codes
// 0x100-0x104), through the product's composition on both Direct3D paths. The graphics stand-in's
// record-fuzz mode (KvGfx_SetRecordFuzz) serves each call, then writes random bytes into its
// output record and answers a random result.
//
// One case is one composition session: InitCompose on the Direct3D 9 or 11 path at a random size,
// a few frames (GetFrameEncodedData without an encoder, so each frame ends at the encoder step;
// SurfaceIsEncrypted; on Direct3D 9 also GetFrameData into a guarded buffer), then UninitCompose.
// Every call is watched. Every 16th case runs with the mode off and must compose cleanly: the
// driver's input is sane again, so the product must work again. Handles, committed memory and the
// stand-in's live COM objects must stay flat.
#include "FuzzSupport.h"

#include "compose/ComposeInterface.h"
#include "standins/gfx/GfxControl.h"

#include <cstdio>
#include <vector>

using kvfuzz::FuzzRun;
using kvfuzz::GuardedBuffer;
using kvfuzz::Rng;
using kvfuzz::Watched;

namespace {

struct Size {
    uint32_t width, height;
};
const Size kSizes[] = {{64, 48}, {176, 144}, {320, 240}, {640, 480}, {100, 60}};

void Frames(FuzzRun& run, Rng& rng, uint32_t dx, Size size, bool sane)
{
    std::vector<uint8_t> output(1 << 16);
    const uint32_t frames = 1 + rng.Below(6);
    for (uint32_t f = 0; f < frames; ++f) {
        uint32_t encodedSize = 0, composeTime = 0, encodeTime = 0, copyTime = 0, encrypted = 0, status = 0;
        uint32_t isKeyFrame = 0;
        uint64_t cipherCounter = 0;
        double start = 0, end = 0;
        {
            Watched w(run, "GetFrameEncodedData");
            (void)GetFrameEncodedData(output.data(), f, 0, &encodedSize, nullptr, &composeTime, &encodeTime, &copyTime,
                                      &cipherCounter, &encrypted, &status, &start, &end, 0, &isKeyFrame, f);
        }
        HRESULT hr;
        encrypted = 0xDEAD;
        {
            Watched w(run, "SurfaceIsEncrypted");
            hr = SurfaceIsEncrypted(&encrypted);
        }
        if (sane && (hr != S_OK || encrypted != 0)) {
            run.Fail("with sane driver records a Direct3D %u compose answers %#lx, protected %u", dx,
                     static_cast<unsigned long>(hr), encrypted);
        }
        if (dx == 9) {
            const uint32_t bytes = size.width * size.height * 3 / 2;
            GuardedBuffer raw(bytes);
            uint32_t composeMs = 0, copyMs = 0;
            Watched w(run, "GetFrameData");
            hr = GetFrameData(raw.Data(), bytes, &composeMs, &copyMs, &encrypted, &status);
            if (sane && hr != S_OK) {
                run.Fail("with sane driver records a raw frame answers %#lx", static_cast<unsigned long>(hr));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    FuzzRun run("driver_record_fuzz", argc, argv, 400);
    Rng& rng = run.Random();
    KvGfx_Reset();
    int64_t liveObjects = 0;

    for (uint64_t i = 0; i < run.Opts().cases; ++i) {
        const bool sane = i % 16 == 15;
        const uint32_t dx = rng.Percent(50) ? 9 : 11;
        const Size size = kSizes[rng.Below(sizeof(kSizes) / sizeof(kSizes[0]))];
        run.BeginCase(i, sane ? "sane driver records" : "fuzzed driver records");
        KvGfx_SetRecordFuzz(run.Opts().seed * 1000003u + i, sane ? 0 : 5 + rng.Below(60));

        HRESULT hr;
        {
            Watched w(run, "InitCompose");
            hr = InitCompose(dx, size.width, size.height);
        }
        if (sane && hr != S_OK) {
            run.Fail("with sane driver records InitCompose(%u, %u, %u) answers %#lx", dx, size.width, size.height,
                     static_cast<unsigned long>(hr));
        }
        if (SUCCEEDED(hr)) {
            Frames(run, rng, dx, size, sane);
        }
        {
            Watched w(run, "UninitCompose");
            UninitCompose();
        }
        KvGfx_SetRecordFuzz(0, 0);
        if (i == 32) {
            run.MarkResources();
            liveObjects = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
        }
    }
    run.CheckResources(16, 32u << 20);
    const int64_t live = KvGfx_GetCounter(KVGFX_COUNT_LIVE_OBJECTS);
    if (run.CasesRun() > 32 && live > liveObjects) {
        run.Fail("leak: the stand-in's live COM objects grew from %lld to %lld", static_cast<long long>(liveObjects),
                 static_cast<long long>(live));
    }
    return run.Finish();
}
