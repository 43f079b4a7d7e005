#pragma once
// The race harness's parts: the agent's threads that steer the filter while the graph's thread
// starts and stops it (RaceFuzzAgent.cpp), and the recorder and checks of what each run delivered
// (RaceFuzzStream.cpp). RaceFuzz.cpp drives the graph and ties them together.
//
// Threads: an Agents object owns its agent threads (Start/Stop from the driver's thread); the
// callback and event sinks it registers run on the filter's threads. The Recorder's SampleCB runs
// on the streaming thread; Take and the checks on the driver's thread.
#include "FuzzSupport.h"

#include "tools/GraphPlumbing.h"

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct IKavuFilterInterface;

namespace racefuzz {

// Groups of agent calls; --without leaves groups out (a corpus restricted to what the product
// survives today).
enum CallGroup : uint32_t {
    kGroupEncoded = 1u << 0,     // SetParam 6
    kGroupSize = 1u << 1,        // SetParam 45, valid and invalid sizes
    kGroupCallback = 1u << 2,    // SetParam 46: the fast callback, the slow one, null
    kGroupDx = 1u << 3,          // SetParam 50 with 9 or 11
    kGroupDxInvalid = 1u << 4,   // SetParam 50 with any other version
    kGroupSink = 1u << 5,        // SetEventSink: a sink, a slow sink, null; GetEventSink
    kGroupCodec = 1u << 6,       // codec settings 15, 22-26, 28, 29, 40, 41, 43, 44
    kGroupQuery = 1u << 7,       // GetParam, valid and invalid ids; SetParam ids without a command
    kGroupInside = 1u << 8,      // unregistration from inside the callback or the sink
};
// The group of a --without name; 0 for an unknown name.
uint32_t GroupByName(const std::string& name);
const char* GroupNames();

// One sample as the grabber saw it; the data only as far as the checks need it.
struct Sample {
    long length = 0;
    long size = 0;  // the buffer's GetSize
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0;
    bool sync = false;
    bool hasExtension = false;
    UINT32 keyFrame = 0, encrypted = 0;
    bool resumed = false;  // recorded after a Run that resumed the paused run was asked for
    std::vector<uint8_t> data;  // the first bytes, or all of them when the run is kept
};

class Recorder : public graphplumbing::StackGrabberCallback {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* sample) override;
    // Whether the following samples are kept whole (for the native decoder check).
    void KeepWhole(bool whole) { m_whole = whole; }
    // The next sample comes after a Run that resumes the paused run was asked for: the pin's Run
    // restarts its frame count, and raw frames are stamped by that count.
    void MarkResumed() { m_resumed = true; }
    std::vector<Sample> Take();
    size_t Count();

private:
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::atomic<bool> m_whole{false};
    std::atomic<bool> m_resumed{false};
};

// What the connection says a run must deliver.
struct Connection {
    bool connected = false;
    bool encoded = false;    // H.264, else NV12
    uint32_t width = 0;      // of the media type (16-aligned)
    uint32_t height = 0;
};
// Reads the connected media type of `pin`.
Connection ReadConnection(IPin* pin);

// The coded and displayed size of the first sequence parameter set in an Annex B stream.
struct SpsSize {
    bool found = false;
    uint32_t codedWidth = 0, codedHeight = 0;
    uint32_t width = 0, height = 0;  // after cropping
};
SpsSize ParseSps(const uint8_t* data, size_t size);
// True when the data opens with an Annex B start code.
bool LooksEncoded(const std::vector<uint8_t>& data);

// Takes the empty samples out (the pin's frames without data: a stop before the run, a failed
// frame, the wait for a restart) and answers how many there were.
size_t TakeOutEmpty(std::vector<Sample>* samples);
// The checks of one run's samples (without empty ones); an empty string when they hold, else what failed.
std::string CheckRunSamples(const std::vector<Sample>& samples, const Connection& connection);

// Writes a kept encoded run beside the executable and adds it to race_manifest.txt for the
// native decoder check ("<file> <width>x<height> <pictures>").
void SaveRun(const std::string& name, const std::vector<Sample>& samples, const Connection& connection);

// Counts of what the agents saw, read by the driver between state changes.
struct AgentCounts {
    std::atomic<uint64_t> calls{0};
    // Stream events after which the pin waits for a restart (a failed start or frame, an
    // encryption error, the restart wait's request), on any sink.
    std::atomic<uint64_t> restartEvents{0};
    std::atomic<uint64_t> sinkGaps{0};         // times the agents left the filter without a sink
    std::atomic<uint64_t> callbackCalls{0};
    std::atomic<uint64_t> events{0};
};

// The agent's threads: each issues its own seeded sequence of calls until Stop.
class Agents {
public:
    Agents(kvfuzz::FuzzRun& run, uint32_t groups, int threads);
    ~Agents();
    Agents(const Agents&) = delete;
    Agents& operator=(const Agents&) = delete;

    // Starts the threads on `control` (again after Stop, for a new filter: each start's
    // sequences follow from the seed and the number of starts before it).
    void Start(IKavuFilterInterface* control);
    // Ends the threads, then leaves the filter without callback and sink (and checks that no call
    // to them is still in flight).
    void Stop();
    AgentCounts& Counts();

    struct Impl;  // RaceFuzzAgent.cpp

private:
    Impl* m_impl;
};

}  // namespace racefuzz
