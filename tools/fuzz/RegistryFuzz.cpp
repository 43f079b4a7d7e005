// Fuzz harness: every registry value the product reads, written with the wrong type, the wrong
// size, empty, huge or unterminated (or an edge-case number of the right type, or deleted), then
// read by the product's own readers:
//  - every case: the configuration loaders (LoadTestSettings, LoadSourceConfig), the mode data
//    (LoadModeData), the encoder's defaults and overrides (CVrek_Encode::SetDefaultParams and
//    ReadRegistryParams), the adaptive-bitrate threshold, the dispatcher's library search in both
//    storages with its "Path" into a guarded buffer;
//  - every 8th case: the Direct3D 9 compose options (InitCompose) and a filter's construction;
//  - every 256th case (and the first): a filter streaming through a real graph, which reads the
//    stream-start values; then, with every value removed again, a new filter must stream at the
//    requested rate.
// Texts the product keeps must stay terminated; every call is watched; handles and committed
// memory must stay flat.
#include "FuzzGraph.h"
#include "FuzzSupport.h"

#include "compose/ComposeInterface.h"
#include "dispatcher/LibraryRegistrySearch.h"
#include "display/ModeData.h"
#include "encoder/Vrek_Encode.h"
#include "filter/KVSource.h"
#include "filter/KVSourceOutputPin.h"
#include "filter/VideoSourceConfig.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

using kvfuzz::FuzzGraph;
using kvfuzz::FuzzRun;
using kvfuzz::GuardedBuffer;
using kvfuzz::Rng;
using kvfuzz::Watched;

namespace {

// The encoder, rolling and stats keys below are subkeys of this one, so RemoveAll clears all four
// by deleting this tree. The test and dispatcher keys lie elsewhere and are deleted on their own.
const wchar_t kProduct[] = L"Software\\Veloq Corporation\\Veloq Kavu";
const wchar_t kEncoder[] = L"Software\\Veloq Corporation\\Veloq Kavu\\AVC_2.1";
const wchar_t kRolling[] = L"Software\\Veloq Corporation\\Veloq Kavu\\RollingIntra";
const wchar_t kStats[] = L"Software\\Veloq Corporation\\Veloq Kavu\\Stats";
const wchar_t kTest[] = L"Software\\Veloq Corporation\\QorAgentTest";
const wchar_t kDispatch[] = L"Software\\Veloq\\VrekSDK\\Dispatch";
// The file-source switch: with it on and its settings incomplete the filter shows a message box,
// so it is fuzzed for the loader only and removed before a filter is made.
const wchar_t kUseFileSource[] = L"VideoUseFileSource";

// One row of the table that FuzzValues draws from. The pointers refer to literals and constants
// that live as long as the process, so nothing is owned.
struct Value {
    HKEY root;
    const wchar_t* key;
    const wchar_t* name;
    DWORD type;  // the type the product expects
};

// Each row is equally likely to be drawn, and a new row is fuzzed without further changes. Its key
// must lie under a tree that RemoveAll deletes, or its values would survive into the passes that
// expect none.
const Value kValues[] = {
    {HKEY_CURRENT_USER, kProduct, L"VideoScreenWidth", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoScreenHeight", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoSourceSendNonEncodedStream", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoSourceOutToFile", REG_SZ},
    {HKEY_CURRENT_USER, kProduct, L"VideoForceFormat", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoXPerfMarks", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoXPerfFrameCount", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, kUseFileSource, REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoSourceFileName", REG_SZ},
    {HKEY_CURRENT_USER, kProduct, L"VideoTimeInterval100ns", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoScreenInputPaddedTo16", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoLoop", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoInMemory", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoInitCapDriver", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoMemoryFrames", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"ModeData", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"DisableComposeSurfaceLock", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"OSDFrameCounterBits", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"ForceBlackFramePSRtime", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"Show Framecount", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"EnableIDRScreening", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoInitialStreamDurationInSeconds", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"VideoInitialStreamIDRIntervalInMs", REG_DWORD},
    {HKEY_CURRENT_USER, kProduct, L"AdaptiveBitrateThreshold", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"VideoLowLatencyEnable", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"Plugfest", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.CodecProfile", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.CodecLevel", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.RateControlMethod", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.NumThread", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.TargetUsage", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.GopPicSize", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.GopRefDist", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.GopOptFlag", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.IdrInterval", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.NumSlice", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.NumRefFrame", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.EncodedOrder", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.BufferSizeInKB", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.FrameRateExtN", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.FrameRateExtD", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.QPI", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.QPP", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.QPB", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.InitialDelayInKB", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.TargetKbps", REG_DWORD},
    {HKEY_CURRENT_USER, kEncoder, L"vrk.MaxKbps", REG_DWORD},
    {HKEY_CURRENT_USER, kRolling, L"FramesPerGOP", REG_DWORD},
    {HKEY_CURRENT_USER, kRolling, L"Slices", REG_DWORD},
    {HKEY_CURRENT_USER, kRolling, L"QPDelta", REG_DWORD},
    {HKEY_CURRENT_USER, kRolling, L"InitialDelayInKB_Rolling", REG_DWORD},
    {HKEY_CURRENT_USER, kStats, L"Enabled", REG_DWORD},
    {HKEY_CURRENT_USER, kTest, L"Kavu display id", REG_DWORD},
    {HKEY_CURRENT_USER, kTest, L"RIV Binary", REG_BINARY},
};

// The dispatcher's values live in subkeys of its key, in both storages.
const wchar_t* const kDispatchNames[] = {L"APIVersion", L"VendorID", L"DeviceID", L"Merit", L"Path"};
// FuzzValues picks from these with Below(3), so the bound there must change with this list.
const wchar_t* const kDispatchSubkeys[] = {L"a", L"b", L"lib-with-a-long-subkey-name-0123456789"};

// One malformed (or sometimes well-formed) value.
std::vector<uint8_t> MakeData(Rng& rng, DWORD expected, DWORD* type)
{
    // Below(8) in case 0 indexes this array, so the two must stay in step.
    static const DWORD kTypes[] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN,
                                   REG_MULTI_SZ, REG_QWORD};
    // Cases that break out of the switch have set just a size, and their bytes are filled with
    // random data after it. Cases that return have written their own content, which the fill would
    // destroy.
    std::vector<uint8_t> data;
    *type = expected;
    switch (rng.Below(6)) {
    // The draw can land on the expected type too, and the size is 0 to 15 bytes, so now and then
    // this yields a plausible value.
    case 0:  // wrong type
        *type = kTypes[rng.Below(8)];
        data.resize(rng.Below(16));
        break;
    case 1:  // wrong size for the right type
        // A REG_DWORD gets 0 to 3 or 5 to 16 bytes, so the right size of 4 cannot come up. Other
        // types get 1 to 7 bytes, where an odd count cuts a wide character of a text in half.
        data.resize(expected == REG_DWORD ? (rng.Percent(50) ? rng.Below(4) : 5 + rng.Below(12)) : 1 + rng.Below(7));
        break;
    case 2:  // empty
        break;
    case 3:  // huge
        // Nine times in ten this is 600 to 4695 bytes, which already exceeds the 520 bytes of a
        // 260-character buffer. Otherwise it is 65536 to 1114111 bytes.
        data.resize(rng.Percent(90) ? 600 + rng.Below(4096) : (64u << 10) + rng.Below(1u << 20));
        break;
    case 4: {  // a text without its terminator (odd byte counts too)
        *type = rng.Percent(70) ? REG_SZ : expected;
        // Either 1 to 8 characters or 250 to 269. The second range straddles the 260-character
        // buffers of the readers, so a text may just fit, fill the buffer without room for a
        // terminator, or overrun it.
        const size_t chars = rng.Percent(50) ? 1 + rng.Below(8) : 250 + rng.Below(20);
        data.resize(chars * 2 + rng.Below(2));
        // Writes whole UTF-16 letters, low byte first. With 3 characters and the odd extra byte
        // the size is 7: the loop runs for i = 0, 2 and 4, and byte 6 keeps the zero from resize,
        // half a terminator at most.
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            data[i] = static_cast<uint8_t>('A' + rng.Below(26));
            data[i + 1] = 0;
        }
        return data;
    }
    default: {  // well-formed, edge-case content
        if (expected == REG_DWORD) {
            const uint32_t v = rng.Edgy32();
            data.resize(4);
            std::memcpy(data.data(), &v, 4);
        } else if (expected == REG_SZ) {
            const wchar_t* texts[] = {L"", L" ", L"C:\\", L"x"};
            const wchar_t* t = texts[rng.Below(4)];
            // The pointer arithmetic is in wide characters and the casts turn it into bytes,
            // terminator included: "C:\" gives 4 characters, 8 bytes, and the empty text gives 2
            // bytes.
            data.assign(reinterpret_cast<const uint8_t*>(t), reinterpret_cast<const uint8_t*>(t + wcslen(t) + 1));
        } else {
            data.resize(8);
        }
        return data;
    }
    }
    // Reached from cases 0 to 3 alone. After the empty case the size is 0 and there is nothing to
    // fill.
    rng.Fill(data.data(), data.size());
    return data;
}

// Leaves one value malformed, well-formed or, in 8 percent of calls, deleted. Results are ignored:
// deleting an absent value or being refused access under HKEY_LOCAL_MACHINE leaves the registry as
// it was, and the run goes on.
void WriteValue(Rng& rng, HKEY root, const wchar_t* key, const wchar_t* name, DWORD expected)
{
    if (rng.Percent(8)) {
        RegDeleteKeyValueW(root, key, name);
        return;
    }
    DWORD type = 0;
    const std::vector<uint8_t> data = MakeData(rng, expected, &type);
    // This call creates the key when it is missing, so RemoveAll need not be followed by any
    // setup. An empty value is passed as null with size 0.
    RegSetKeyValueW(root, key, name, type, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
}

// Makes 1 to 8 changes on top of what earlier cases left. The same value may be drawn twice, and
// then the later write wins.
void FuzzValues(Rng& rng)
{
    const uint32_t count = 1 + rng.Below(8);
    for (uint32_t i = 0; i < count; ++i) {
        if (rng.Percent(20)) {
            const HKEY root = rng.Percent(50) ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
            const std::wstring sub = std::wstring(kDispatch) + L"\\" + kDispatchSubkeys[rng.Below(3)];
            const uint32_t n = rng.Below(5);
            // Index 4 is "Path", the one text among the dispatcher's names; the others are
            // numbers. Reordering kDispatchNames would break this test.
            WriteValue(rng, root, sub.c_str(), kDispatchNames[n], n == 4 ? REG_SZ : REG_DWORD);
        } else {
            const Value& v = kValues[rng.Below(sizeof(kValues) / sizeof(kValues[0]))];
            WriteValue(rng, v.root, v.key, v.name, v.type);
        }
    }
}

// Deletes whole trees, so everything stored under these keys goes, not just what the harness
// wrote. A key that does not exist makes its call fail, which is harmless here.
void RemoveAll()
{
    RegDeleteTreeW(HKEY_CURRENT_USER, kProduct);
    RegDeleteTreeW(HKEY_CURRENT_USER, kTest);
    RegDeleteTreeW(HKEY_CURRENT_USER, kDispatch);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDispatch);
}

// Reads at most `capacity` characters, so it can be used on a text with no end. A text of 259
// characters and its terminator gives 259 and passes; 260 characters without one give 260 and
// fail.
bool Terminated(const wchar_t* text, size_t capacity)
{
    return wcsnlen(text, capacity) < capacity;
}

// Each group of calls has its own scope, because FuzzRun holds a single watched call: one Watched
// must leave before the next enters. Objects declared after the watch are destroyed before it, so
// their destructors are timed too.
void FastReaders(FuzzRun& run)
{
    {
        Watched w(run, "LoadTestSettings and LoadSourceConfig");
        // Zeroed first, so a text that a loader leaves alone counts as empty and terminated rather
        // than as stack garbage.
        VideoSourceConfig config = {};
        LoadTestSettings(&config);
        LoadSourceConfig(&config);
        if (!Terminated(config.outToFilePath, 260) || !Terminated(config.fileSourceName, 260)) {
            run.Fail("a configuration text is not terminated");
        }
    }
    {
        Watched w(run, "LoadModeData");
        LoadModeData();
    }
    {
        Watched w(run, "CVrek_Encode registry parameters");
        CVrek_Encode encoder;
        const uint8_t iv[8] = {};
        // The defaults go in before the registry is read, so the overrides are applied to a filled
        // set of parameters.
        encoder.SetDefaultParams(0, 1, iv);
        encoder.ReadRegistryParams();
    }
    {
        Watched w(run, "ReadAdaptiveBitrateThreshold");
        uint32_t threshold = 0, changed = 0;
        CKVSourceOutputPin::ReadAdaptiveBitrateThreshold(&threshold, &changed);
    }
    Watched w(run, "LibraryRegistrySearch");
    // Exactly 520 bytes, with the no-access page right behind. Writing a 261st character faults at
    // once instead of passing unnoticed.
    GuardedBuffer path(260 * sizeof(wchar_t));
    for (uint32_t storage = 0; storage < 2; ++storage) {
        for (uint32_t type = 0; type < 2; ++type) {
            VRK::LibraryRegistrySearch search;
            // A search that finds nothing usable is a normal outcome with damaged values, so it is
            // skipped and not reported.
            if (search.Init(type, 0, storage) != VRK_ERR_NONE) {
                continue;
            }
            // The bound ends the loop even if a damaged registry makes the search keep answering
            // with libraries.
            for (int pick = 0; pick < 8; ++pick) {
                uint32_t libraryType = 0;
                wchar_t* text = reinterpret_cast<wchar_t*>(path.Data());
                // The capacity is given in characters, not bytes; passing 520 here would let the
                // search write past the buffer.
                if (search.SelectNext(text, 260, &libraryType, VRKVersion{}) != VRK_ERR_NONE) {
                    break;
                }
                if (!Terminated(text, 260)) {
                    run.Fail("the dispatcher's library path is not terminated");
                }
            }
            search.Release();
        }
    }
}

void ComposeAndFilter(FuzzRun& run)
{
    {
        Watched w(run, "InitCompose(9) with the compose options");
        // Failure is accepted, since the options are fuzzed. Only a successful InitCompose is
        // paired with UninitCompose.
        if (SUCCEEDED(InitCompose(9, 64, 48))) {
            UninitCompose();
        }
    }
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kProduct, kUseFileSource);
    Watched w(run, "filter construction and release");
    HRESULT hr = E_FAIL;
    CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
    if (object != nullptr) {
        // A DirectShow object starts with a reference count of 0. Raising it to 1 and releasing it
        // again brings it back to 0, which deletes the filter.
        object->NonDelegatingAddRef();
        object->NonDelegatingRelease();
    }
}

// For --verbose: the values a streaming filter is about to read (name, type, size, first word).
void ShowValues()
{
    for (const wchar_t* path : {kProduct, kEncoder, kRolling, kStats, kTest}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            continue;
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            // `chars` is both input and output: the call replaces the buffer size with the name's
            // length, so it must be 256 again for each value.
            DWORD chars = 256, type = 0, size = 0;
            if (RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
                break;
            }
            // Zeroed for each value, so one shorter than four bytes shows zeros in the bytes it
            // lacks.
            DWORD first = 0, firstSize = sizeof(first);
            RegGetValueW(key, nullptr, name, RRF_RT_ANY | RRF_NOEXPAND, nullptr, &first, &firstSize);
            std::printf("  %ls\\%ls: type %lu, %lu bytes, first word %#lx\n", path, name, type, size, first);
        }
        RegCloseKey(key);
    }
}

// A filter streams with the fuzzed values (no rate asked), then with none a new one must stream.
void Streams(FuzzRun& run, FuzzGraph& graph)
{
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kProduct, kUseFileSource);
    if (run.Opts().verbose) {
        ShowValues();
    }
    // Pass 0 keeps the fuzzed values and tolerates a failed connection or any rate, as it looks
    // for crashes and hangs. Pass 1 clears the registry before the filter is created and is
    // judged. The registry is therefore empty for the next case.
    for (int sane = 0; sane < 2; ++sane) {
        if (sane == 1) {
            RemoveAll();
        }
        if (!graph.Create()) {
            return;
        }
        graph.SetSanely(320, 240, 30.0);
        if (FAILED(graph.Connect())) {
            if (sane == 1) {
                run.Fail("without registry values a filter does not connect");
            }
            continue;
        }
        const HRESULT hr = graph.Run();
        // A failed Run counts as a rate of 0.0, so in pass 1 it falls under the limit below and is
        // reported there, with its result code.
        const double rate = SUCCEEDED(hr) ? graph.MeasureRate(sane == 1 ? 1200 : 300) : 0.0;
        graph.Stop();
        // The limit is half of the 30 frames asked: 14.9 is a failure, 15.0 is not.
        if (sane == 1 && rate < 15.0) {
            run.Fail("without registry values a filter streams %.1f frames per second (run %#lx), 30 asked", rate,
                     static_cast<unsigned long>(hr));
        }
    }
    graph.Destroy();
}

}  // namespace

int main(int argc, char** argv)
{
    FuzzRun run("registry_fuzz", argc, argv, 1000);
    Rng& rng = run.Random();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kvfuzz::KeepEncodingLibraryLoaded();
    // Starts from an empty state, so that values left by an earlier run cannot change what a seed
    // reproduces.
    RemoveAll();
    {
        // The graph lives in its own scope so that it is gone before resources are checked and COM
        // is shut down.
        FuzzGraph graph(run);
        for (uint64_t i = 0; i < run.Opts().cases; ++i) {
            run.BeginCase(i, "registry values");
            // Nine times in ten the values of earlier cases stay and pile up. A failure can thus
            // depend on the cases before it, and replaying it means running the seed from case 0.
            if (rng.Percent(10)) {
                RemoveAll();
            }
            FuzzValues(rng);
            FastReaders(run);
            // With the default 1000 cases this runs 125 times, and the streaming below 4 times, at
            // cases 0, 256, 512 and 768.
            if (i % 8 == 0) {
                ComposeAndFilter(run);
            }
            if (i % 256 == 0) {
                Streams(run, graph);
            }
            // By now the compose path has run at cases 0, 8 and 16 and streaming at case 0, so
            // their one-time allocations are part of the baseline. A run of 16 cases or fewer
            // takes none.
            if (i == 16) {
                run.MarkResources();
            }
        }
    }
    RemoveAll();
    // Allows growth of 32 handles and 32 MiB (33554432 bytes) over the baseline before a leak is
    // reported.
    run.CheckResources(32, 32u << 20);
    CoUninitialize();
    return run.Finish();
}
