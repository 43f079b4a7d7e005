/*
 * Builds a source filter and a sample grabber into one DirectShow graph, drives it through
 * connect, run, pause and stop, and counts what arrives. Create has to succeed before Connect, Run
 * or the setters, because they work on the interface pointers it fills. Samples and filter events
 * both end in m_counter, which the streaming thread raises and MeasureRate reads. Settings reach
 * the filter through SetParam on its control interface, and their codec defaults come from the
 * first pin created.
 */
#include "FuzzGraph.h"

#include "filter/KVSource.h"
#include "filter/KVSourceOutputPin.h"

#include <cstdio>
#include <cstring>

namespace kvfuzz {

namespace {

// MAKEFOURCC puts the first character in the lowest byte, so this is 0x20435641; the trailing
// space is part of the code.
const uint32_t kFourccAvc = MAKEFOURCC('A', 'V', 'C', ' ');

// SetParam takes two void pointers, so small integers travel in the pointer value itself and not
// behind an address.
void* Arg(uint64_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

}  // namespace

void KeepEncodingLibraryLoaded()
{
    // The handle is dropped on purpose: this reference is never given back, so later unloads
    // cannot bring the count to zero. A failed load is not reported.
    LoadLibraryW(L"libvrkhw64.dll");
}

STDMETHODIMP StreamCounter::SampleCB(double, IMediaSample* sample)
{
    // A sample without data still shows that the stream is moving, but it must not raise the rate
    // that MeasureRate computes.
    if (sample->GetActualDataLength() > 0) {
        ++samples;
    } else {
        ++emptySamples;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE StreamCounter::NotifyEvent(UINT32 event, UINT32 value)
{
    // An encode error counts the same as an explicit restart request; other events are accepted
    // and ignored.
    if (event == VIDEO_FILTER_STREAM_EVENT && (value == VIDEO_FILTER_ENCODE_ERROR || value == VIDEO_FILTER_RESTART_REQUEST)) {
        ++restartRequests;
    }
    return S_OK;
}

// The pointer is borrowed: it holds no reference and must not be used after Destroy.
CKVSourceOutputPin* FuzzGraph::Pin() const
{
    return m_filter != nullptr ? m_filter->OutputPin() : nullptr;
}

bool FuzzGraph::Create()
{
    // Destroy comes before the counters are cleared, so late samples from the old graph cannot
    // count towards the new one.
    Destroy();
    m_counter.samples = 0;
    m_counter.emptySamples = 0;
    m_counter.restartRequests = 0;
    HRESULT hr = E_FAIL;
    Watched w(m_run, "filter and graph creation");
    // The object starts with a reference count of zero, and the query for IBaseFilter takes the
    // first reference. That is why the failure path deletes the object instead of releasing it.
    CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
    if (object == nullptr || FAILED(hr) ||
        FAILED(object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&m_source)))) {
        m_run.Fail("the filter cannot be created (%#lx)", static_cast<unsigned long>(hr));
        delete object;
        return false;
    }
    // The cast goes through CSource so that the compiler adjusts the interface pointer to the
    // object's start. m_filter adds no reference; m_source keeps the object alive.
    m_filter = static_cast<CKVSource*>(static_cast<CSource*>(m_source));
    m_source->QueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&m_control));
    m_control->SetEventSink(&m_counter);
    // Defaults are read once, before any command has touched the first pin. Reading them again
    // from a later filter is unnecessary, and they survive Destroy.
    if (!m_haveDefaults) {
        const CKVSourceOutputPin* pin = Pin();
        m_rateControl = pin->m_settings.m_rateControl;
        m_gopSize = pin->m_settings.m_gopSize;
        m_profile = pin->m_settings.m_codecProfile;
        m_level = pin->m_settings.m_codecLevel;
        m_decodeDelay = pin->m_settings.m_decodeBufferDelay;
        m_bufferKB = pin->m_settings.m_bufferSizeKB;
        m_fourcc = pin->m_settings.m_codecFourCC != 0 ? pin->m_settings.m_codecFourCC : kFourccAvc;
        m_maxFrameSize = pin->m_settings.m_maxFrameSize;
        m_targetUsage = pin->m_settings.m_targetUsage;
        m_lowDelay = pin->m_settings.m_bLowDelay;
        m_cabac = pin->m_settings.m_cabacMode;
        m_openLoop = pin->m_settings.m_bOpenLoop;
        m_haveDefaults = true;
    }
    // No splash or disconnected-screen file where this filter looks for them.
    const std::wstring noFolder = ExeDirW() + L"no-such-folder\\";
    // copy() writes no terminator but returns the number of characters copied, which is the index
    // where the terminator belongs. With the limit of MAX_PATH - 1 that index is at most 259.
    Pin()->m_szTempFolder[noFolder.copy(Pin()->m_szTempFolder, MAX_PATH - 1)] = L'\0';

    // Each step needs the pointer from an earlier one, and the chain stops at the first failure;
    // Destroy then releases whatever was made. The 0 given to SetCallback selects SampleCB rather
    // than BufferCB.
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&m_graph))) ||
        FAILED(CoCreateInstance(graphplumbing::kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&m_grabberFilter))) ||
        FAILED(m_grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&m_grabber))) ||
        FAILED(m_grabber->SetCallback(&m_counter, 0)) || FAILED(m_graph->AddFilter(m_source, L"KV")) ||
        FAILED(m_graph->AddFilter(m_grabberFilter, L"Grabber")) ||
        FAILED(m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_mediaControl)))) {
        m_run.Fail("the filter graph cannot be built");
        Destroy();
        return false;
    }
    return true;
}

void FuzzGraph::Destroy()
{
    // Stop has a watch of its own, so it runs before the watch for the release begins. Without a
    // media control the graph was never completed and there is nothing to stop.
    if (m_mediaControl != nullptr) {
        Stop();
    }
    Watched w(m_run, "filter and graph release");
    graphplumbing::SafeRelease(m_mediaControl);
    // The filter and the grabber are told to forget m_counter before they are released, since
    // another holder of a reference could keep them alive longer than this object.
    if (m_control != nullptr) {
        m_control->SetEventSink(nullptr);
    }
    graphplumbing::SafeRelease(m_control);
    if (m_grabber != nullptr) {
        m_grabber->SetCallback(nullptr, 0);
    }
    graphplumbing::SafeRelease(m_grabber);
    graphplumbing::SafeRelease(m_grabberFilter);
    graphplumbing::SafeRelease(m_graph);
    graphplumbing::SafeRelease(m_source);
    m_filter = nullptr;
}

HRESULT FuzzGraph::Connect()
{
    IPin* out = graphplumbing::FindPin(m_source, PINDIR_OUTPUT);
    IPin* in = graphplumbing::FindPin(m_grabberFilter, PINDIR_INPUT);
    HRESULT hr = E_FAIL;
    if (out != nullptr && in != nullptr) {
        Watched w(m_run, "ConnectDirect");
        // ConnectDirect adds no filters in between, and the null media type leaves the format to
        // the two pins. If either pin is missing the answer stays E_FAIL.
        hr = m_graph->ConnectDirect(out, in, nullptr);
    }
    graphplumbing::SafeRelease(out);
    graphplumbing::SafeRelease(in);
    return hr;
}

HRESULT FuzzGraph::Run()
{
    Watched w(m_run, "IMediaControl::Run");
    return m_mediaControl->Run();
}

HRESULT FuzzGraph::Stop()
{
    Watched w(m_run, "IMediaControl::Stop");
    return graphplumbing::StopGraphAndItsFilters(m_mediaControl, m_graph);
}

HRESULT FuzzGraph::Pause()
{
    Watched w(m_run, "IMediaControl::Pause");
    return m_mediaControl->Pause();
}

HRESULT FuzzGraph::Reconnect()
{
    IPin* out = graphplumbing::FindPin(m_source, PINDIR_OUTPUT);
    IPin* in = graphplumbing::FindPin(m_grabberFilter, PINDIR_INPUT);
    if (out != nullptr && in != nullptr) {
        Watched w(m_run, "IGraphBuilder::Disconnect");
        // Disconnect breaks only the pin it is given, so both ends need a call before they can be
        // connected again.
        m_graph->Disconnect(out);
        m_graph->Disconnect(in);
    }
    graphplumbing::SafeRelease(out);
    graphplumbing::SafeRelease(in);
    return Connect();
}

// The caller has to release the pin.
IPin* FuzzGraph::SourcePin() const
{
    return m_source != nullptr ? graphplumbing::FindPin(m_source, PINDIR_OUTPUT) : nullptr;
}

void FuzzGraph::SetSampleCallback(ISampleGrabberCB* callback)
{
    if (m_grabber != nullptr) {
        // The grabber holds one callback, so while another is set m_counter gets no samples from
        // it and MeasureRate cannot see the stream.
        m_grabber->SetCallback(callback != nullptr ? callback : &m_counter, 0);
    }
}

bool FuzzGraph::SetOneSanely(uint32_t id, void* p1, void* p2)
{
    const HRESULT hr = m_control->SetParam(id, p1, p2);
    if (FAILED(hr) && m_run.Opts().verbose) {
        std::printf("sane setting %u refused: %#lx\n", id, static_cast<unsigned long>(hr));
    }
    return SUCCEEDED(hr);
}

bool FuzzGraph::SetSanely(uint32_t width, uint32_t height, double fps)
{
    bool ok = true;
    // SetOneSanely stands before "&& ok" so that it runs even after a refusal; the other way
    // round, the first refused setting would skip all later ones.
    auto set = [&](uint32_t id, void* p1, void* p2) { ok = SetOneSanely(id, p1, p2) && ok; };
    Watched w(m_run, "sane settings");
    set(VIDEO_FILTER_SET_SPLASH_SCREEN, Arg(0), nullptr);  // also resets the frame size: before 45
    set(VIDEO_FILTER_SET_RESOLUTION, Arg(width), Arg(height));
    set(VIDEO_FILTER_SET_DX_VERSION, Arg(11), nullptr);
    set(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr);
    set(VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &fps, nullptr);
    set(VIDEO_FILTER_SET_ENCODED_STREAM, Arg(1), nullptr);
    set(VIDEO_FILTER_SET_DISPLAY_ACTIVE, Arg(1), nullptr);
    set(VIDEO_FILTER_SET_DISPLAY_VISIBLE, Arg(1), nullptr);
    set(VIDEO_FILTER_SET_DISPLAY_POWER, Arg(1), nullptr);
    set(VIDEO_FILTER_SET_DISCONNECTED_SCREEN, Arg(0), nullptr);
    set(VIDEO_FILTER_SET_SKIP_FRAMES, Arg(0), nullptr);
    set(VIDEO_FILTER_SET_BLACK_FRAME, Arg(0), Arg(0));
    set(VIDEO_FILTER_SET_PSR_ALLOWED, Arg(0), nullptr);
    set(VIDEO_FILTER_SET_PSR_MAX_SKIP_TIME, Arg(0), nullptr);
    set(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(0), nullptr);
    set(VIDEO_FILTER_DYNAMIC_OPENLOOP_SWITCH, Arg(m_openLoop), Arg(0));
    set(VIDEO_FILTER_SET_BITRATE, Arg(0), Arg(0));
    set(VIDEO_FILTER_SET_ADAPTIVE_BITRATE, Arg(0), nullptr);
    set(VIDEO_FILTER_SET_ABR_PULL_INTERFACE, nullptr, nullptr);
    set(VIDEO_FILTER_SET_CHUNK_CALLBACK, nullptr, nullptr);
    set(VIDEO_FILTER_SET_ROLLING_INTRA, Arg(0), nullptr);
    ok = SetCodecSanely() && ok;
    set(VIDEO_FILTER_SET_KAVU_DISPLAY_ID, Arg(0xFFFFFFFFu), nullptr);
    return ok;
}

bool FuzzGraph::SetCodecSanely()
{
    bool ok = true;
    auto set = [&](uint32_t id, void* p1, void* p2) { ok = SetOneSanely(id, p1, p2) && ok; };
    // These settings are passed by address, and the address is that of the parameter v, which is
    // valid only until this call returns.
    auto set16 = [&](uint32_t id, uint16_t v) { set(id, &v, nullptr); };
    Watched w(m_run, "sane codec settings");
    set(VIDEO_FILTER_SET_LOW_DELAY, Arg(m_lowDelay), nullptr);
    set(VIDEO_FILTER_SET_CABAC_MODE, Arg(m_cabac), nullptr);
    set(VIDEO_FILTER_SET_TARGET_USAGE, Arg(m_targetUsage), nullptr);
    set(VIDEO_FILTER_SET_MAX_FRAME_SIZE, Arg(m_maxFrameSize), nullptr);
    set(VIDEO_FILTER_SET_CODEC, &m_fourcc, nullptr);
    set16(VIDEO_FILTER_SET_RATE_CONTROL, m_rateControl);
    set16(VIDEO_FILTER_SET_PROFILE, m_profile);
    set16(VIDEO_FILTER_SET_LEVEL, m_level);
    set16(VIDEO_FILTER_SET_GOP_SIZE, m_gopSize);
    set16(VIDEO_FILTER_SET_DECODE_BUFFER_DELAY, m_decodeDelay);
    set16(VIDEO_FILTER_SET_BUFFER_SIZE, m_bufferKB);
    return ok;
}

// Blocks for ms plus the warm-up, and needs a running graph. The divisor is the time really taken,
// since Sleep can overrun: 61 samples in 1015 ms give about 60.1, not 61.
double FuzzGraph::MeasureRate(uint32_t ms)
{
    Sleep(300);  // the first frames and the encoder's start are not the steady rate
    const uint64_t from = m_counter.samples;
    const ULONGLONG start = GetTickCount64();
    Sleep(ms);
    const uint64_t got = m_counter.samples - from;
    const ULONGLONG took = GetTickCount64() - start;
    return took > 0 ? got * 1000.0 / took : 0.0;
}

}  // namespace kvfuzz
