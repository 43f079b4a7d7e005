#pragma once
// The filter's private control interface, shared with the agent.
//
// The agent inserts the "KV Secure Source Filter" into its graph, queries IKavuFilterInterface
// on it and steers the stream with two generic operations that carry numbered commands:
// GetParam answers VIDEO_FILTER_QUERY_ codes, SetParam takes VIDEO_FILTER_SET_ codes. Events
// flow back through the agent's IKavuFilterEventSink.
//
// The agent calls the interface through its table of virtual operations by position, so the
// order of the operations below is part of the binary contract and must never change:
//   0 QueryInterface, 1 AddRef, 2 Release, 3 GetEventSink, 4 SetEventSink, 5 GetParam,
//   6 SetParam.
//
// Threads: the agent calls from any of its threads. No lock of the filter's is held while the
// sink runs, so another of the agent's threads may call into the filter meanwhile. The filter
// raises events on three kinds of thread:
// - the thread that connects the pin, once the connection has completed (the encryption state of
//   a connection);
// - the graph's thread that pauses or runs the graph, once the filter has paused, before the run's
//   first sample (the encryption state a run starts with, and VIDEO_FILTER_ENCODE_ERROR when the
//   stream could not start, the filter then being stopped);
//   from inside the events of these two the sink may call any method of the graph or the filter:
//   ask their state, stop, pause or run them, GetParam, SetParam;
// - the streaming thread, for every event while the stream runs. A state change of the graph
//   waits for that thread, so from inside these events the sink may call the filter's own methods
//   (GetParam, SetParam, GetState) but must not stop, pause or run the graph or the filter, nor
//   call the graph manager (its Stop holds the manager's lock while it waits): it hands those to
//   another of its threads.

#include <windows.h>
#include <unknwn.h>

// {FC4C40AC-759C-4CF9-9F56-1E06AAC66B6C}
static const IID IID_IKavuFilterInterface = {
    0xfc4c40ac, 0x759c, 0x4cf9, {0x9f, 0x56, 0x1e, 0x06, 0xaa, 0xc6, 0x6b, 0x6c}};

// Queries of GetParam(id, p1, p2); p1 points to the answer (UINT32 for 1 to 4, UINT64 for 5).
enum KavuFilterQuery : UINT32 {
    VIDEO_FILTER_QUERY_ISCURSORVISIBLE = 1,
    VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE = 2,
    VIDEO_FILTER_QUERY_ISMODESTALLED = 3,
    VIDEO_FILTER_QUERY_ACTIVEGPU = 4,
    VIDEO_FILTER_QUERY_CIPHER_COUNTER = 5,
};

// GetParam's answer to an id that has no query: a plain number, a success code.
static const HRESULT VIDEO_FILTER_RESULT_INVALID_QUERY = 22;
// SetParam's answer to a missing argument of VIDEO_FILTER_SET_CURSORVISIBLE and
// VIDEO_FILTER_SET_MONITORSTATE: a plain number.
static const HRESULT VIDEO_FILTER_RESULT_MISSING_ARGUMENT = 87;

// Commands of SetParam(id, p1, p2). Ids 1, 8 and 12 carry no command.
enum KavuFilterCommand : UINT32 {
    VIDEO_FILTER_SET_CURSORVISIBLE = 0,            // p1 -> UINT32
    VIDEO_FILTER_SET_MONITORSTATE = 2,             // p1 -> UINT32
    VIDEO_FILTER_SET_CLONE_MODE = 3,               // no arguments
    VIDEO_FILTER_SET_MODE_LIMIT = 4,               // p1 -> UINT32
    VIDEO_FILTER_SET_KAVU_DISPLAY_ID = 5,          // p1 value
    VIDEO_FILTER_SET_ENCODED_STREAM = 6,           // p1 value: 0 raw NV12, else encoded
    VIDEO_FILTER_SET_STREAM_IV = 7,                // p1 -> 8 bytes
    VIDEO_FILTER_SET_DISPLAY_ACTIVE = 9,           // p1 flag
    VIDEO_FILTER_SET_DISPLAY_VISIBLE = 10,         // p1 flag
    VIDEO_FILTER_SET_DISPLAY_POWER = 11,           // p1 flag
    VIDEO_FILTER_SET_TDR_RESTART = 13,             // no arguments
    VIDEO_FILTER_WAIT_FOR_RESTART = 14,            // no arguments
    VIDEO_FILTER_SET_BITRATE = 15,                 // p1, p2 values: target, maximum (bits/s)
    VIDEO_FILTER_SET_ADAPTIVE_BITRATE = 16,        // p1 flag
    VIDEO_FILTER_SET_ABR_PARAM_BYTES = 17,         // p1 -> 6 bytes
    VIDEO_FILTER_SET_ABR_PARAM_PAIR = 18,          // p1, p2 values
    VIDEO_FILTER_SET_FRAME_RATE = 19,              // p1 -> double (frames per second)
    VIDEO_FILTER_SET_CURRENT_FRAME_RATE = 20,      // p1 -> double
    VIDEO_FILTER_SET_SPLASH_SCREEN = 21,           // p1 value
    VIDEO_FILTER_SET_RATE_CONTROL = 22,            // p1 -> UINT16
    VIDEO_FILTER_SET_CODEC = 23,                   // p1 -> UINT32 four-character code
    VIDEO_FILTER_SET_PROFILE = 24,                 // p1 -> UINT16
    VIDEO_FILTER_SET_LEVEL = 25,                   // p1 -> UINT16
    VIDEO_FILTER_SET_GOP_SIZE = 26,                // p1 -> UINT16
    VIDEO_FILTER_SET_ABR_PARAM_VALUE = 27,         // p1 value
    VIDEO_FILTER_SET_DECODE_BUFFER_DELAY = 28,     // p1 -> UINT16
    VIDEO_FILTER_SET_BUFFER_SIZE = 29,             // p1 -> UINT16
    VIDEO_FILTER_SET_ABR_PULL_INTERFACE = 30,      // p1 64-bit value
    VIDEO_FILTER_SET_DISCONNECTED_SCREEN = 31,     // p1 value
    VIDEO_FILTER_SET_SKIP_FRAMES = 32,             // p1 value
    VIDEO_FILTER_SET_MAX_FRAME_SIZE = 33,          // p1 value
    VIDEO_FILTER_SET_FLIP_CAPTURE = 34,            // p1, p2 values
    VIDEO_FILTER_SET_PSR_ALLOWED = 35,             // p1 value
    VIDEO_FILTER_SET_PSR_MAX_SKIP_TIME = 36,       // p1 value (half-seconds)
    VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE = 37,     // p1 value; p2 -> double (seconds)
    VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE = 38,   // p1 -> double (seconds)
    VIDEO_FILTER_FRAME_REQUEST = 39,               // p1 value (unused)
    VIDEO_FILTER_SET_LOW_DELAY = 40,               // p1 value
    VIDEO_FILTER_SET_CABAC_MODE = 41,              // p1 value
    VIDEO_FILTER_SET_TARGET_USAGE = 42,            // p1 value
    VIDEO_FILTER_IDR_REQUEST = 43,                 // no arguments
    VIDEO_FILTER_SET_ROLLING_INTRA = 44,           // p1 flag
    VIDEO_FILTER_SET_RESOLUTION = 45,              // p1, p2 values: width, height
    VIDEO_FILTER_SET_CHUNK_CALLBACK = 46,          // p1 callback, p2 context (64-bit values)
    VIDEO_FILTER_SET_BLACK_FRAME = 47,             // p1 value (mode); p2 64-bit value (type)
    VIDEO_FILTER_SET_VSYNC_TIMES = 48,             // p1 -> double, p2 -> double (seconds)
    VIDEO_FILTER_SET_VSYNC_ALIGN = 49,             // no arguments
    VIDEO_FILTER_SET_DX_VERSION = 50,              // p1 value: 9 or 11
    VIDEO_FILTER_DYNAMIC_OPENLOOP_SWITCH = 51,     // p1, p2 values: open loop, PSR allowed
    VIDEO_FILTER_SET_NON_GDI_COMPOSE = 52,         // p1 value
    VIDEO_FILTER_SET_VSYNC_ALIGNED_VALUES = 53,    // p1 value (i32 ms); p2 value
    VIDEO_FILTER_SET_CIPHER_COUNTER = 54,          // p1 -> UINT64
};

// Events that the filter passes to IKavuFilterEventSink::NotifyEvent(event, value).
enum KavuFilterEvent : UINT32 {
    VIDEO_FILTER_STREAM_EVENT = 29,        // value: one of KavuFilterStreamEvent
    VIDEO_BLACK_FRAMES_COMPLETED = 66,     // value 0: a requested run of black frames ended
};

// Samples of an encrypted stream (the extension, IKavuMediaSample.h): a sample with data is
// flagged encrypted and carries its unit's starting counter as a number; an empty sample (actual
// length 0) carries none: flagged not encrypted, counter 0. Raw frames are never encrypted.

// Values of VIDEO_FILTER_STREAM_EVENT.
enum KavuFilterStreamEvent : UINT32 {
    VIDEO_FILTER_ENCODE_ERROR = 3,         // the agent should restart the graph
    VIDEO_FILTER_ENCRYPTION_ERROR = 4,     // encoding reported an encryption error
    VIDEO_FILTER_STREAM_ENCRYPTED = 5,     // the stream is now encrypted
    VIDEO_FILTER_STREAM_CLEAR = 6,         // the stream is now not encrypted
    VIDEO_FILTER_RESTART_REQUEST = 8,      // the wait for a restart ran out
};

// The agent's callback object. A plain abstract class, not a COM interface: the filter keeps the
// pointer without a reference, so the agent keeps the sink alive while the filter exists (or
// replaces it first). NotifyEvent is the first virtual operation and the only one the filter
// calls; its result is not used.
class IKavuFilterEventSink {
public:
    virtual HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) = 0;
};

MIDL_INTERFACE("FC4C40AC-759C-4CF9-9F56-1E06AAC66B6C")
IKavuFilterInterface : public IUnknown {
public:
    // Slot 3: the sink last handed to SetEventSink (null when none); no reference is taken.
    virtual HRESULT STDMETHODCALLTYPE GetEventSink(IKavuFilterEventSink** sink) = 0;
    // Slot 4: keeps the sink pointer; null turns events off.
    virtual HRESULT STDMETHODCALLTYPE SetEventSink(IKavuFilterEventSink* sink) = 0;
    // Slot 5: a VIDEO_FILTER_QUERY_ code; p1 points to the answer, p2 is unused.
    virtual HRESULT STDMETHODCALLTYPE GetParam(UINT32 id, void* p1, void* p2) = 0;
    // Slot 6: a VIDEO_FILTER_SET_ code with two pointer-sized arguments.
    virtual HRESULT STDMETHODCALLTYPE SetParam(UINT32 id, void* p1, void* p2) = 0;
};
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IKavuFilterInterface, 0xfc4c40ac, 0x759c, 0x4cf9, 0x9f, 0x56, 0x1e, 0x06, 0xaa,
                0xc6, 0x6b, 0x6c)
#endif
