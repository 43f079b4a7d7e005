// Fuzz harness: splash and disconnected-screen bitmap files through the product's bitmap reader,
// the bitmap frame code of the compose interface (Direct3D 9 path on the graphics stand-in) and
// the splash-screen command that takes the frame size from the file's header.
//
// Each case writes one mutated file (header fields, sizes, offsets, bit counts, truncations,
// appended bytes, flipped bytes, huge dimensions) and hands it to:
//  - ReadBitmapFilePixels with a pixel buffer of exactly the frame's size between guard pages;
//    a file it accepts must name the requested size and its pixels must be the file's bytes;
//  - every 8th case, GetFrameEncodedDataFromBitmap for the requested size (no encoder: the frame
//    ends at the encoder step) and, for a second requested size, a random one;
//  - every 32nd case, SetParam(VIDEO_FILTER_SET_SPLASH_SCREEN) of a filter whose temp folder is
//    this harness's, which must leave a positive frame size.
#include "FuzzSupport.h"

#include "compose/ComposeBitmapFile.h"
#include "compose/ComposeInterface.h"
#include "filter/KVSource.h"
#include "filter/KVSourceOutputPin.h"
#include "filter/VideoSourceConfig.h"

#include <cstdio>
#include <cstring>
#include <vector>

using kvfuzz::FuzzRun;
using kvfuzz::GuardedBuffer;
using kvfuzz::Rng;
using kvfuzz::Watched;

namespace {

// The compose interface's output surface: frames up to this size reach the conversion.
constexpr uint32_t kSurfaceWidth = 256;
constexpr uint32_t kSurfaceHeight = 192;

void PutU32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    if (at + 4 <= f.size()) {
        for (int i = 0; i < 4; ++i) {
            f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
}

void PutU16(std::vector<uint8_t>& f, size_t at, uint16_t v)
{
    if (at + 2 <= f.size()) {
        f[at] = static_cast<uint8_t>(v);
        f[at + 1] = static_cast<uint8_t>(v >> 8);
    }
}

uint32_t GetU32(const std::vector<uint8_t>& f, size_t at)
{
    return at + 4 <= f.size() ? uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
                                    uint32_t(f[at + 3]) << 24
                              : 0u;
}

// A valid 32-bit bottom-up file of width x height with random pixels.
std::vector<uint8_t> ValidFile(Rng& rng, uint32_t width, uint32_t height)
{
    const size_t data = size_t(width) * height * 4;
    std::vector<uint8_t> f(54 + data);
    rng.Fill(f.data() + 54, data);
    f[0] = 'B';
    f[1] = 'M';
    PutU32(f, 2, static_cast<uint32_t>(f.size()));
    PutU32(f, 10, 54);
    PutU32(f, 14, 40);
    PutU32(f, 18, width);
    PutU32(f, 22, height);
    PutU16(f, 26, 1);
    PutU16(f, 28, 32);
    PutU32(f, 30, rng.Percent(20) ? 3u : 0u);
    PutU32(f, 34, static_cast<uint32_t>(data));
    return f;
}

// One mutation of the file.
void Mutate(Rng& rng, std::vector<uint8_t>& f)
{
    static const size_t kFieldOffsets[] = {2, 10, 14, 18, 22, 30, 34};
    switch (rng.Below(9)) {
    case 0: PutU32(f, kFieldOffsets[rng.Below(7)], rng.Edgy32()); break;
    case 1: PutU16(f, 28, static_cast<uint16_t>(rng.Percent(50) ? rng.Edgy32() : (1u << rng.Below(6)))); break;
    case 2: f.resize(rng.Below(static_cast<uint32_t>(f.size()) + 1)); break;  // truncation
    case 3: {
        const size_t extra = rng.Below(4096);
        const size_t at = f.size();
        f.resize(at + extra);
        rng.Fill(f.data() + at, extra);
        break;
    }
    case 4:
        if (!f.empty()) {
            f[rng.Below(static_cast<uint32_t>(f.size() < 64 ? f.size() : 64))] ^= static_cast<uint8_t>(1u << rng.Below(8));
        }
        break;
    case 5:  // huge dimensions
        PutU32(f, 18, 0x40000000u >> rng.Below(8));
        PutU32(f, 22, rng.Percent(50) ? 0x40000000u >> rng.Below(8) : 0x80000000u | rng.Next());
        break;
    case 6: PutU32(f, 22, static_cast<uint32_t>(-static_cast<int32_t>(GetU32(f, 22)))); break;  // top-down
    case 7: PutU32(f, 10, GetU32(f, 10) + (rng.Below(64) - 32)); break;                      // offset nudged
    default: PutU32(f, 2, GetU32(f, 2) + (rng.Below(16) - 8)); break;                        // size nudged
    }
}

// A file accepted by the reader must state exactly the requested frame and hold its pixels.
void CheckRead(FuzzRun& run, const std::vector<uint8_t>& f, uint32_t width, uint32_t height, const uint8_t* pixels)
{
    const size_t need = size_t(width) * height * 4;
    const uint32_t offset = GetU32(f, 10);
    if (f.size() < 54 || GetU32(f, 18) != width || GetU32(f, 22) != height || f[28] != 32 || f[29] != 0) {
        run.Fail("a file whose headers do not state a 32-bit %ux%u frame was accepted", width, height);
    } else if (uint64_t(offset) + need > f.size()) {
        run.Fail("a file too short for its frame was accepted (offset %u, %zu bytes)", offset, f.size());
    } else if (std::memcmp(pixels, f.data() + offset, need) != 0) {
        run.Fail("the pixels read are not the file's");
    }
}

void FrameThroughComposeInterface(FuzzRun& run, const std::wstring& path, uint32_t width, uint32_t height)
{
    uint32_t encodedSize = 0xDEADBEEFu, composeTime = 0, encodeTime = 0, copyTime = 0, isKeyFrame = 0;
    uint64_t cipherCounter = 0;
    HRESULT hr;
    {
        Watched w(run, "GetFrameEncodedDataFromBitmap");
        hr = GetFrameEncodedDataFromBitmap(nullptr, path.c_str(), width, height, &encodedSize, nullptr, &composeTime,
                                           &encodeTime, &copyTime, &cipherCounter, 0, &isKeyFrame, 1);
    }
    if (SUCCEEDED(hr)) {
        run.Fail("a bitmap frame without an encoder answered %#lx", static_cast<unsigned long>(hr));
    }
    if (encodedSize != 0) {
        run.Fail("a failed bitmap frame left an encoded size of %u", encodedSize);
    }
}

void SplashCommand(FuzzRun& run, IKavuFilterInterface* control)
{
    HRESULT hr;
    {
        Watched w(run, "SetParam(VIDEO_FILTER_SET_SPLASH_SCREEN)");
        hr = control->SetParam(VIDEO_FILTER_SET_SPLASH_SCREEN, reinterpret_cast<void*>(1), nullptr);
    }
    if (hr != S_OK) {
        run.Fail("the splash command answered %#lx", static_cast<unsigned long>(hr));
    }
    if (static_cast<int32_t>(g_VideoSourceConfig.width) <= 0 || static_cast<int32_t>(g_VideoSourceConfig.height) <= 0) {
        run.Fail("the splash command left the frame size %ux%u", g_VideoSourceConfig.width, g_VideoSourceConfig.height);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    FuzzRun run("bitmap_fuzz", argc, argv, 2000);
    Rng& rng = run.Random();
    const std::string dir = kvfuzz::ExeDir();
    const std::string splashPath = dir + "KavuSplashScreen.bmp";
    const std::wstring splashPathW = kvfuzz::ExeDirW() + L"KavuSplashScreen.bmp";

    if (InitCompose(9, kSurfaceWidth, kSurfaceHeight) != S_OK) {
        run.Fail("InitCompose(9, %u, %u) failed: is the graphics stand-in beside the harness?", kSurfaceWidth,
                 kSurfaceHeight);
        return run.Finish();
    }
    HRESULT hr = E_FAIL;
    CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
    object->NonDelegatingAddRef();
    CKVSource* filter = static_cast<CKVSource*>(object);
    IKavuFilterInterface* control = nullptr;
    filter->NonDelegatingQueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&control));
    const std::wstring dirW = kvfuzz::ExeDirW();
    filter->OutputPin()->m_szTempFolder[dirW.copy(filter->OutputPin()->m_szTempFolder, MAX_PATH - 1)] = L'\0';
    uint64_t accepted = 0;

    for (uint64_t i = 0; i < run.Opts().cases; ++i) {
        run.BeginCase(i, "bitmap file");
        const uint32_t width = 1 + rng.Below(rng.Percent(80) ? 64 : kSurfaceWidth);
        const uint32_t height = 1 + rng.Below(rng.Percent(80) ? 48 : kSurfaceHeight);
        std::vector<uint8_t> file = ValidFile(rng, width, height);
        const uint32_t mutations = rng.Below(4);
        for (uint32_t m = 0; m < mutations; ++m) {
            Mutate(rng, file);
        }
        if (!kvfuzz::WriteFileBytes(splashPath, file.data(), file.size())) {
            run.Fail("cannot write %s", splashPath.c_str());
            break;
        }

        const size_t need = size_t(width) * height * 4;
        {
            GuardedBuffer pixels(need);
            bool read;
            {
                Watched w(run, "ReadBitmapFilePixels");
                read = ReadBitmapFilePixels(splashPathW.c_str(), width, height, pixels.Data(), need);
            }
            if (read) {
                ++accepted;
                CheckRead(run, file, width, height, pixels.Data());
            } else if (mutations == 0) {
                run.Fail("a valid %ux%u file was refused", width, height);
            }
        }
        if (i % 8 == 0) {
            FrameThroughComposeInterface(run, splashPathW, width, height);
            FrameThroughComposeInterface(run, splashPathW, rng.Edgy32(), rng.Edgy32());
        }
        if (i % 32 == 0) {
            SplashCommand(run, control);
        }
        if (i == 64) {
            run.MarkResources();
        }
    }
    run.CheckResources(8, 8u << 20);

    control->Release();
    filter->NonDelegatingRelease();
    UninitCompose();
    DeleteFileA(splashPath.c_str());
    std::printf("files the reader accepted: %llu\n", static_cast<unsigned long long>(accepted));
    return run.Finish();
}
