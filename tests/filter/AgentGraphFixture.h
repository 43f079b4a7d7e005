#pragma once
// The fixture of the tests that live with the filter as an agent does, through a real Wine filter
// graph (filter -> Sample Grabber) over the graphics stand-in and the stand-in encoding library:
// one filter made by the class factory's creation function, its control interface, an event sink
// and a recorder of every delivered sample, connected at 640x480 and 30 fps on the scenario's
// Direct3D path. A suite is a table of AgentScenario rows run by one TEST_P over this fixture.
//
// Streams a scenario keeps for decoding are left beside the executable with a manifest
// (lifecycle_manifest.txt: "<file> <width>x<height> <pictures> [<units>]" a line; a protected stream
// as its access units listed in <units>, under the key in lifecycle_key.txt) for
// LifecycleStreamCheck.sh, which decrypts and decodes them natively.
#include "filter/KVSource.h"
#include "filter/KVSourceOutputPin.h"
#include "filter/VideoSourceConfig.h"

#include "GraphTestSupport.h"
#include "KavuFilterInterface.h"
#include "standins/gfx/GfxControl.h"
#include "support/ProcessMemory.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtest {
inline double NowSeconds()
{
    return kvtest::CounterSeconds();
}

inline const wchar_t kProductKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";
// The protection key the agent's platform holds (the stand-in library's setting) and the stream's
// initialisation vector the agent sets.
inline const char kAesKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
inline const uint8_t kStreamIV[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

using Resources = ProcessResources;

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) { SetEnvironmentVariableA(name, value); }
    ~ScopedVariable() { SetEnvironmentVariableA(m_name, nullptr); }

private:
    const char* m_name;
};

// The folder of one variant of the adaptive-bitrate stand-ins beside the executable
// (kv_use_abr_standins: abr\<variant>\ holds KavuAgent.dll and KavuAdaptiveBitrate.dll).
inline std::wstring AbrStandinFolder(const wchar_t* variant)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path);
    return s.substr(0, s.find_last_of(L'\\') + 1) + L"abr\\" + variant + L"\\";
}


class AgentGraph;
struct AgentScenario {
    const char* name;
    uint32_t dxVersion;
    void (*body)(AgentGraph& t);
};

class AgentGraph : public ::testing::TestWithParam<AgentScenario> {
public:
    static void SetUpTestSuite()
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Once per process: the instantiations of one executable (one suite each) add to the
        // same manifest.
        static bool s_manifestCleared = false;
        if (!s_manifestCleared) {
            std::remove((ExeDir() + "lifecycle_manifest.txt").c_str());
            s_manifestCleared = true;
        }
    }

    void SetUp() override
    {
        KvGfx_Reset();
        KvGfx_SetDesktopSeed(0x5EED1234u);
        RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
        SetEnvironmentVariableA("VRK_STANDIN_AES_KEY", kAesKey);
        BeforeFilter();
        MakeFilter();
        ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, const_cast<uint8_t*>(kStreamIV), nullptr), S_OK);

        ASSERT_EQ(m_g.Build(m_source, &m_recorder), S_OK);
        ASSERT_EQ(Connect(), S_OK);
    }

    void TearDown() override
    {
        m_g.Close();
        ReleaseFilter();
        KvGfx_Reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    }

    // The filter, its control interface and the event sink, at 640x480, 30 fps, on the scenario's
    // Direct3D path.
    void MakeFilter()
    {
        m_source = NewFilter(&m_kv);
        ASSERT_NE(m_source, nullptr);
        m_pin = m_kv->OutputPin();
        ASSERT_EQ(m_source->QueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&m_ctl)), S_OK);
        m_kv->SetEventSink(&m_events);
        SetSize(640, 480);
        ASSERT_EQ(Set(VIDEO_FILTER_SET_DX_VERSION, GetParam().dxVersion), S_OK);
        SetRate(30.0);
    }

    // Lets go of the filter as an agent does (its graph closed first): answers the filter's last
    // reference count, 0 when it is gone.
    ULONG ReleaseFilter()
    {
        if (m_kv != nullptr) {
            m_kv->SetEventSink(nullptr);
        }
        if (m_ctl != nullptr) {
            m_ctl->Release();
        }
        const ULONG left = m_source != nullptr ? m_source->Release() : 0;
        m_ctl = nullptr;
        m_source = nullptr;
        m_kv = nullptr;
        m_pin = nullptr;
        return left;
    }

    // The filter released with its graph and the next one made in its place, as an agent makes
    // it: in a graph of its own, connected, with the process's settings a new filter loads (the
    // stream's vector from the registry, unless the agent sets one).
    void ReplaceFilter()
    {
        m_g.Close();
        EXPECT_EQ(ReleaseFilter(), 0u);
        MakeFilter();
        ASSERT_EQ(m_g.Build(m_source, &m_recorder), S_OK);
        ASSERT_EQ(Connect(), S_OK);
    }

    // What a suite sets up before the filter is made, whose creation reads the registry.
    virtual void BeforeFilter() {}

    // A new filter through the creation function the class factory calls.
    static IBaseFilter* NewFilter(CKVSource** kv)
    {
        HRESULT hr = E_FAIL;
        CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
        if (object == nullptr || FAILED(hr)) {
            return nullptr;
        }
        IBaseFilter* filter = nullptr;
        object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        *kv = static_cast<CKVSource*>(static_cast<CSource*>(filter));
        return filter;
    }

    HRESULT Set(UINT32 id, uintptr_t p1 = 0, uintptr_t p2 = 0)
    {
        return m_ctl->SetParam(id, reinterpret_cast<void*>(p1), reinterpret_cast<void*>(p2));
    }
    void SetRate(double fps)
    {
        ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr), S_OK);
        m_rate = fps;
    }
    void SetSize(uint32_t width, uint32_t height)
    {
        ASSERT_EQ(Set(VIDEO_FILTER_SET_RESOLUTION, width, height), S_OK);
        m_width = width;
        m_height = height;
    }

    HRESULT Connect() { return m_g.Connect(m_source); }
    void Disconnect()
    {
        IPin* out = FirstPin(m_source, PINDIR_OUTPUT);
        IPin* in = FirstPin(m_grabberFilter, PINDIR_INPUT);
        m_graph->Disconnect(out);
        m_graph->Disconnect(in);
        out->Release();
        in->Release();
    }
    HRESULT Reconnect()
    {
        Disconnect();
        return Connect();
    }

    bool WaitForSamples(size_t count, DWORD timeoutMs = 20000)
    {
        const DWORD start = GetTickCount();
        while (m_recorder.Count() < count && GetTickCount() - start < timeoutMs) {
            Sleep(5);
        }
        return m_recorder.Count() >= count;
    }

    // Stops the graph and answers how long Stop took, in seconds.
    double TimedStop()
    {
        const double start = NowSeconds();
        EXPECT_TRUE(SUCCEEDED(m_control->Stop()));
        return NowSeconds() - start;
    }

    // One run: at least `frames` samples (and at least `seconds`), then a stop. A Run that fails
    // fails the test at once and answers no samples, with no wait for frames that cannot come.
    std::vector<Delivered> RunFor(size_t frames, double seconds = 0.0)
    {
        m_recorder.Take();
        const double start = NowSeconds();
        const HRESULT run = m_control->Run();
        if (FAILED(run)) {
            ADD_FAILURE() << "Run failed: " << std::hex << run;
            return {};
        }
        EXPECT_TRUE(WaitForSamples(frames)) << "samples " << m_recorder.Count();
        while (NowSeconds() - start < seconds) {
            Sleep(10);
        }
        EXPECT_LT(TimedStop(), 1.0);
        return m_recorder.Take();
    }

    // What every plain run delivers: a key frame first, data in every sample, time stamps that
    // increase on the grid of the requested rate and come no faster than it.
    void CheckRun(const std::vector<Delivered>& samples, bool encrypted)
    {
        ASSERT_GE(samples.size(), 3u);
        EXPECT_EQ(samples[0].keyFrame, 1u);
        EXPECT_EQ(samples[0].mediaStart, 0);
        const int64_t grid = int64_t(std::ceil(10000000.0 / m_rate));
        for (size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_GT(samples[i].length, 0);
            ASSERT_TRUE(samples[i].timeResult == S_OK);
            EXPECT_EQ(samples[i].encrypted, encrypted ? 1u : 0u);
            if (i > 0) {
                EXPECT_GT(samples[i].start, samples[i - 1].start);
                EXPECT_EQ((samples[i].start - samples[0].start) % grid, 0);
                EXPECT_GT(samples[i].mediaStart, samples[i - 1].mediaStart);
            }
        }
        CheckRate(samples);
    }

    // Frames come at the requested rate: over the run, not more than the rate allows (with a
    // frame and a half's slack at each end) and, on this shared machine, not less than half of it.
    void CheckRate(const std::vector<Delivered>& samples)
    {
        if (samples.size() < 2) {
            return;
        }
        const double span = samples.back().arrival - samples.front().arrival;
        const double allowed = span * m_rate + 3.0;
        EXPECT_LE(double(samples.size()), allowed) << "over " << span << " s at " << m_rate;
        EXPECT_GE(double(samples.size()), span * m_rate * 0.5 - 2.0) << "over " << span << " s at " << m_rate;
    }

    // Leaves a stream for the native decoder check: a plain one as it is, a protected one as its
    // access units with their counter blocks (under `iv`), which the check decrypts into the stream
    // first.
    void SaveForDecode(const std::string& label, const std::vector<Delivered>& samples, const uint8_t* iv = kStreamIV)
    {
        const std::string base = std::string("lifecycle_") + GetParam().name + "_dx" +
                                 std::to_string(GetParam().dxVersion) + "_" + label;
        const bool encrypted = !samples.empty() && samples[0].encrypted != 0;
        FILE* f = encrypted ? nullptr : std::fopen((ExeDir() + base + ".h264").c_str(), "wb");
        std::string units;
        size_t pictures = 0;
        for (const Delivered& d : samples) {
            if (d.data.empty()) {
                continue;
            }
            if (encrypted) {
                const std::string unit = base + "_" + std::to_string(pictures) + ".bin";
                FILE* u = std::fopen((ExeDir() + unit).c_str(), "wb");
                ASSERT_NE(u, nullptr);
                std::fwrite(d.data.data(), 1, d.data.size(), u);
                std::fclose(u);
                char block[40] = {};
                for (int i = 0; i < 8; ++i) {
                    std::snprintf(block + 2 * i, 3, "%02x", iv[i]);
                }
                std::snprintf(block + 16, 17, "%016llx", static_cast<unsigned long long>(d.cipherCounter));
                units += unit + " " + block + "\n";
            } else {
                ASSERT_NE(f, nullptr);
                std::fwrite(d.data.data(), 1, d.data.size(), f);
            }
            ++pictures;
        }
        if (f != nullptr) {
            std::fclose(f);
        }
        if (encrypted) {
            FILE* u = std::fopen((ExeDir() + base + ".units").c_str(), "wb");
            ASSERT_NE(u, nullptr);
            std::fwrite(units.data(), 1, units.size(), u);
            std::fclose(u);
            FILE* k = std::fopen((ExeDir() + "lifecycle_key.txt").c_str(), "wb");
            ASSERT_NE(k, nullptr);
            std::fputs(kAesKey, k);
            std::fclose(k);
        }
        FILE* m = std::fopen((ExeDir() + "lifecycle_manifest.txt").c_str(), "a");
        ASSERT_NE(m, nullptr);
        std::fprintf(m, "%s.h264 %ux%u %u%s%s\n", base.c_str(), m_width, m_height, unsigned(pictures),
                     encrypted ? " " : "", encrypted ? (base + ".units").c_str() : "");
        std::fclose(m);
    }

    bool Dx11() const { return GetParam().dxVersion == 11; }

    IBaseFilter* m_source = nullptr;
    CKVSource* m_kv = nullptr;
    CKVSourceOutputPin* m_pin = nullptr;
    IKavuFilterInterface* m_ctl = nullptr;
    kvtest::GrabberGraph m_g;
    IGraphBuilder*& m_graph = m_g.graph;
    IBaseFilter*& m_grabberFilter = m_g.grabberFilter;
    IMediaControl*& m_control = m_g.control;
    Recorder m_recorder;
    EventLog m_events;
    double m_rate = 30.0;
    uint32_t m_width = 0, m_height = 0;
};

// The test name of a scenario row: its name and its Direct3D path.
inline std::string AgentScenarioName(const ::testing::TestParamInfo<AgentScenario>& info)
{
    return std::string(info.param.name) + "_Dx" + std::to_string(info.param.dxVersion);
}

}  // namespace kvtest
