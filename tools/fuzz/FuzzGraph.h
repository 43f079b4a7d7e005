#pragma once
// The agent's side of a stream for the fuzz harnesses: one filter (the product's CKVSource, made
// as its class factory makes it) in a real filter graph (Wine's graph manager) feeding a Sample
// Grabber that counts what arrives, an event sink that records the filter's events, and the
// checks the harnesses share: the stream arrives at the requested rate, and a restart event.
//
// Main thread only, except the counters, which the streaming thread raises. COM must be
// initialised (multithreaded) on the calling thread. Run and Stop are watched by the FuzzRun.
#include "FuzzSupport.h"

#include "GraphPlumbing.h"
#include "KavuFilterInterface.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <atomic>
#include <cstdint>

class CKVSource;
class CKVSourceOutputPin;

namespace kvfuzz {

// The sample grabber's callback and the filter's event sink in one counting object.
class StreamCounter : public graphplumbing::StackGrabberCallback, public IKavuFilterEventSink {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* sample) override;
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override;

    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> emptySamples{0};
    std::atomic<uint32_t> restartRequests{0};  // stream events asking the agent to restart
};

// The stand-in encoding library's statically linked runtime takes a thread-local slot and keeps
// records of its callers' threads at every load, and never gives them back when the dispatcher
// unloads it after a session; a long run of sessions would exhaust the process's slots (the
// library then aborts) and count its records as leaks. Loading it once for the whole run makes
// every later load and unload a reference count. (The maker's library on an agent's machine
// has no such runtime.)
void KeepEncodingLibraryLoaded();

class FuzzGraph {
public:
    explicit FuzzGraph(FuzzRun& run) : m_run(run) {}
    ~FuzzGraph() { Destroy(); }
    FuzzGraph(const FuzzGraph&) = delete;
    FuzzGraph& operator=(const FuzzGraph&) = delete;

    // A new filter and graph (the old ones destroyed first). False on failure (reported).
    bool Create();
    void Destroy();
    // Source -> grabber. Answers the graph's result.
    HRESULT Connect();
    HRESULT Run();
    HRESULT Stop();
    HRESULT Pause();
    // Source and grabber disconnected and connected again (the graph stopped first by the
    // caller). Answers the connection's result.
    HRESULT Reconnect();
    // The source's output pin (a new reference), or null.
    IPin* SourcePin() const;
    // Hands every delivered sample to `callback` from now on (null: back to the counter).
    void SetSampleCallback(ISampleGrabberCB* callback);

    // The settings an agent gives a fresh filter: size, frame rate, Direct3D version and
    // everything else a batch of random commands may have changed, back to sane values.
    // False when a setting was refused (the filter then needs replacing).
    bool SetSanely(uint32_t width, uint32_t height, double fps);
    // The codec part of SetSanely alone (encoder settings back to a fresh pin's).
    bool SetCodecSanely();

    // Counts samples over `ms` after a warm-up; answers the rate in frames per second.
    double MeasureRate(uint32_t ms);

    IKavuFilterInterface* Control() const { return m_control; }
    CKVSource* Filter() const { return m_filter; }
    CKVSourceOutputPin* Pin() const;
    StreamCounter& Counter() { return m_counter; }
    bool Exists() const { return m_filter != nullptr; }

private:
    // One setting of SetSanely; false (noted when verbose) when the filter refuses it.
    bool SetOneSanely(uint32_t id, void* p1, void* p2);

    FuzzRun& m_run;
    StreamCounter m_counter;
    CKVSource* m_filter = nullptr;
    IBaseFilter* m_source = nullptr;
    IKavuFilterInterface* m_control = nullptr;
    IGraphBuilder* m_graph = nullptr;
    IBaseFilter* m_grabberFilter = nullptr;
    ISampleGrabber* m_grabber = nullptr;
    IMediaControl* m_mediaControl = nullptr;
    // The settings of a fresh pin, taken from the first filter made.
    bool m_haveDefaults = false;
    uint16_t m_rateControl = 0, m_gopSize = 0, m_profile = 0, m_level = 0, m_decodeDelay = 0, m_bufferKB = 0;
    uint32_t m_fourcc = 0, m_maxFrameSize = 0, m_targetUsage = 0, m_lowDelay = 0, m_cabac = 0, m_openLoop = 1;
};

}  // namespace kvfuzz
