#pragma once
// CKVSourceOutputPin: the single output pin "KV Out" of CKVSource. It carries the per-stream state
// of the filter and, on its streaming thread, produces the stream: H.264 (or MPEG-2 video) access
// units from the main encoder over the composed desktop, or raw NV12 frames when the
// configuration asks for a non-encoded stream.
//
// Negotiation (agent's thread): a media-type request on the unconnected, stopped pin runs the
// pre-run initialisation (frame size, composition, encryption state) when it was not done or no
// longer fits the configuration; while the pin is connected or the filter active a request only
// describes the set-up in use. The pin offers one media type and always supplies its own
// allocator (CKavuMemAllocator, eight 16-byte aligned buffers of one padded NV12 frame).
// Streaming: Run takes the graph's clock and releases the first frame; OnThreadCreate configures
// and starts the encoders and the per-run state; FillBuffer paces, decides key frames, stamps,
// composes and encodes each frame; OnThreadDestroy undoes the set-up.
//
// Lifetime: the pin's IUnknown methods forward to the filter (a reference on the pin keeps the
// filter alive); the filter deletes the pin.
//
// Threads: the graph's threads call the IPin methods and the negotiation hooks; GetMediaType,
// DecideBufferSize, Run and the state changes hold the filter's state lock. CheckMediaType,
// DecideAllocator and InitAllocator take no lock of their own (CheckMediaType and GetLatency copy
// the settings they answer from under the settings lock). The streaming thread runs
// OnThreadCreate, FillBuffer and OnThreadDestroy without the state lock.
//
// Ownership of the settings:
// - m_settings (PinSettings) and the process-wide VideoSourceConfig are the agent's: only the
//   control commands write them, under the settings lock (SettingsLock); the graph's thread reads
//   them under it, and writes only the aligned frame size of the pre-run initialisation.
// - The public fields of the same names are the run's copies, written only by the streaming
//   thread: the run-start group (Direct3D version, codec, profile, level, GOP, bitrates, rate
//   control, buffer sizes, rolling intra, low delay, CABAC, target usage, adaptive bitrate, the
//   plug-in's values) and a copy of VideoSourceConfig (frame size, encoded or raw stream, vector,
//   copy file) when the run starts (TakeRunSettings), the per-frame group at the start of every
//   frame (TakeFrameSettings), each in one copy under the lock. What a run derives from them or
//   from the registry (the test mode's level and buffer, rolling intra's GOP and delay, adaptive
//   bitrate switched off when its plug-in fails, the end of a black-frame run, the anchors the
//   pacing moves) changes only these copies, never the agent's record. A run keeps the encoded or
//   raw mode it started with and shuts down exactly what it set up (m_bEncodersStarted).
// - Requests the agent posts are counted in m_settings; the streaming thread takes each once.
//   The capture-mode switch is handed over under m_csCaptureMode, m_nFrameRequests changes only
//   with interlocked operations, the IDR request is taken with one exchange, a new vsync time is
//   published by storing it and then signalling m_hVsyncEvent, and m_bWaitForRestart is one flag
//   that the agent clears and the streaming thread sets. Run hands the graph's clock and the
//   request to restart the per-run counters to the streaming thread under m_csRunHandOver; only
//   the streaming thread then uses m_pClock and resets the counters, before its next frame.
// Every wait of the streaming thread is bounded and ends early when the class library sends it a
// command (a stop).
//
// Composition is process-wide: one pin at a time owns it (it set it up and only it tears it
// down); the claim, with the set-up it guards, is made under ComposeOwnership's process-wide lock,
// so of two filters connecting at once one composes and the other is refused (kComposeInUse). A
// run whose Direct3D version differs from the one composition was set up with sets composition up
// again for it; a run whose frame size differs from the connected one (the connection's media
// type, or the size composition was set up for) is refused (the pin must be reconnected, which
// sets composition up for the new size). Whatever size any set-up computed, every copy into a
// sample is bounded by that sample's own buffer size: an access unit larger than the sample goes
// out as an empty sample and the next frame is a key frame.
//
// Failure: HRESULTs. A failed pre-run initialisation makes GetMediaType answer
// VFW_E_TYPE_NOT_ACCEPTED (retried at the next request on the unconnected, stopped pin); a run
// at a size other than the connection's (VFW_E_TYPE_NOT_ACCEPTED), a failed encoder start or
// composition set-up ends the streaming thread with the failure, which the graph's
// state change reports, and raises the restart event (VIDEO_FILTER_ENCODE_ERROR) (a copy file that
// cannot be opened is logged and the run streams without it); the events of a
// start (that one, and the encryption state a run starts with) are raised on the graph's thread
// once the streaming thread answered its start, never while the graph's thread waits for it, and
// reach the agent once the pause has completed (as a connection's do once it has completed), with
// no lock of ours held.
// A run that asks for raw frames on Direct3D 11 (no raw copy there) or of a protected surface
// (raw frames are never encrypted) is refused at its start the same way, before a frame is
// composed; the media type is still offered, so the refusal is the Run's. Compose and encode
// failures during a run switch the pin to empty frames and ask the agent (through the filter's
// events) for a restart; a surface that turns protected during a raw run makes that frame and
// every later one of the run empty, with the encryption-state event.

#include "dshow/Streams.h"

#include "core/RegKey.h"
#include "encoder/AbrPlugin.h"
#include "encoder/Vrek_Encode.h"
#include "filter/KeyFrameDecision.h"
#include "filter/PinSettings.h"
#include "filter/VideoSourceConfig.h"

#include <cstdint>

class CKVSource;
struct IKavuMediaSample;

// Time stamp of the last sample that any pin delivered (100-ns units).
extern int64_t g_rtLastDeliveredPTS;
// 1 when the time-code window is closed or destroyed.
extern uint32_t g_bTimeCodeWindowClosed;

class CKVSourceOutputPin : public CSourceStream, public IAMPushSource {
public:
    CKVSourceOutputPin(HRESULT* phr, CKVSource* filter);
    ~CKVSourceOutputPin() override;

    // IUnknown of the IPin, IQualityControl and IAMPushSource parts: forwarded to the filter.
    DECLARE_IUNKNOWN
    // IAMPushSource besides the class library's IPin, IQualityControl and IUnknown; IAMLatency on
    // its own is not answered.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IAMLatency: one frame duration.
    STDMETHODIMP GetLatency(REFERENCE_TIME* latency) override;
    // IAMPushSource: time stamps follow the stream clock; offsets are ignored.
    STDMETHODIMP GetPushSourceFlags(ULONG* flags) override;
    STDMETHODIMP SetPushSourceFlags(ULONG flags) override;
    STDMETHODIMP SetStreamOffset(REFERENCE_TIME offset) override;
    STDMETHODIMP GetStreamOffset(REFERENCE_TIME* offset) override;
    STDMETHODIMP GetMaxStreamOffset(REFERENCE_TIME* offset) override;
    STDMETHODIMP SetMaxStreamOffset(REFERENCE_TIME offset) override;

    // Media type and buffer negotiation.
    HRESULT CheckMediaType(const CMediaType* type) override;
    HRESULT GetMediaType(int position, CMediaType* type) override;
    using CSourceStream::GetMediaType;
    HRESULT DecideAllocator(IMemInputPin* input, IMemAllocator** allocator) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT InitAllocator(IMemAllocator** allocator) override;

    // The graph runs: takes its reference clock, waits until it answers, releases the first frame.
    HRESULT Run(REFERENCE_TIME start) override;
    using CSourceStream::Run;

    // Enters the wait for the agent's stream restart (also the control command's operation).
    void WaitForRestart();

    // Pacing helpers (streaming thread).
    double NowSeconds() const;
    void CountSkippedFrames(double from, double to, uint32_t inPsr);
    void GetPsrRefreshFrames(int32_t* out) const;
    bool PsrSecondElapsed() const;
    HRESULT WaitOpenLoop(uint32_t* produced);
    HRESULT WaitForVsync(uint32_t* produced);

    // Reads "AdaptiveBitrateThreshold"; *changed = 1 when *threshold was replaced.
    static void ReadAdaptiveBitrateThreshold(uint32_t* threshold, uint32_t* changed);

    // Observers for callers and tests.
    uint32_t ImageBytes() const { return m_cbImage; }
    uint32_t IsEncrypted() const { return m_bEncrypted; }
    uint32_t FrameNumber() const { return m_nFrameNumber; }
    uint32_t PreRunInitDone() const { return m_bPreRunInitDone; }
    const KeyFrameState& KeyFrames() const { return m_keyFrames; }
    CVrek_Encode& Encoder() { return m_Encoder; }

protected:
    HRESULT FillBuffer(IMediaSample* sample) override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;
    // Graph's thread: raises the events the start kept back, in the order they came (the filter
    // delivers them once the pause has completed).
    void OnThreadStartAnswered(HRESULT started) override;

private:
    // Frame size, composition and encryption state for `dxVersion` and the frame size of *config,
    // whose aligned size it fills in (and stores into the process-wide record).
    HRESULT PreRunInit(uint32_t dxVersion, VideoSourceConfig* config);
    // Composition for `dxVersion` at the size of `config` (giving up this pin's earlier set-up
    // first), then the encryption state and the buffer sizes.
    HRESULT SetUpComposition(uint32_t dxVersion, const VideoSourceConfig& config);
    // Asks the composed surface whether it is protected (up to 20 tries); tells the agent the
    // state when `always` or when it changed.
    HRESULT LearnEncryptionState(bool always);
    // An event of the stream's start: kept back while the streaming thread starts (the graph's
    // thread waits for it there), raised at once otherwise.
    void RaiseStartEvent(UINT32 event, UINT32 value);
    // True when this size or Direct3D version is not the one composition was set up for.
    bool CompositionStale(uint32_t dxVersion, uint32_t width, uint32_t height) const;
    // True when this frame size (rounded up to 16) is not the one of the connection's media type,
    // whose sample buffers were sized for it.
    bool ConnectionSizeDiffers(uint32_t width, uint32_t height) const;
    // The run's copies of the agent's settings (see Threads above); each takes the settings lock.
    void TakeRunSettings();
    void TakeFrameSettings();
    // Copies of the two groups from `settings`. The caller holds the settings lock (or, in the
    // constructor, no other thread knows the pin yet).
    void ApplyRunStartSettings(const PinSettings& settings);
    void ApplyFrameSettings(const PinSettings& settings);
    // A pacing setting changed since this frame took its copy (takes the settings lock).
    bool PacingSettingsChanged() const;
    // The agent reported a graphics restart since this run started (takes the settings lock).
    bool GraphicsRestartReported() const;
    // Why a run that asks for raw frames cannot be served.
    enum RawRunRefusal {
        kRawOnDirect3D11,        // the Direct3D 11 path has no raw copy
        kRawOfProtectedSurface,  // raw frames are never encrypted
    };
    // Logs the refusal of a raw run's start and answers its failure (nothing is composed).
    HRESULT RefuseRawRun(RawRunRefusal reason);
    // Per-run start on the streaming thread: composition for this run, the pacing state.
    HRESULT PrepareRun();
    HRESULT StartStreaming();
    void ResetPacingForRun();
    // Takes over what Run handed over (clock, counter resets), when it did.
    void ApplyRunStart();
    // Waits `ms` milliseconds; a wait longer than a frame slot at ordinary rates ends early when the
    // class library sends a command. True when a command is pending afterwards.
    bool WaitUnlessStopped(DWORD ms);
    void ConfigureEncoders(HRESULT* failure);
    void StartAdaptiveBitrate(const vrkVideoParam& mainCopy);
    // The per-frame question to the plug-in for a new bitrate.
    void AdaptBitrate(uint32_t forceKey);
    void StartStats();
    void ReadInitialStreamSettings();
    void CreateTimeCodeWindow();
    void DestroyTimeCodeWindow();
    void DrawTimeCode();
    void ApplyCaptureModeSwitch();
    void PaceFrame();
    void GetStreamTime(REFERENCE_TIME* out);
    void StampSample(IMediaSample* sample, int64_t pts);
    // Wait finish shared by both waits.
    HRESULT FinishWait();
    // "ForceBlackFramePSRtime" into m_ForceBlackFramePSRtime (eight GOPs when it is not set).
    void ReadForceBlackFramePsrTime();
    // The PSR decision of one wait pass: true to leave the loop for the closing steps; *finish
    // true to leave through the finish at once, *produce true to return at once with a refresh frame.
    bool PsrPass(bool openLoop, double* lastPsrSlot, bool* finish, bool* produce);
    void PsrClosing(bool openLoop, double lastPsrSlot, uint32_t* produced);
    // A frame from a bitmap file (main encoder) or from the black-frame encoder.
    HRESULT EncodeBitmapFrame(uint8_t* out, const wchar_t* fileName, uint32_t* encodedLength, uint32_t forceKey,
                              uint32_t* isKey);
    HRESULT EncodeBlackFrame(uint8_t* out, uint32_t* encodedLength, uint32_t forceKey, uint32_t* isKey);
    void ReleaseBlackSurfaces();
    // The steps of one frame (FillBuffer takes them in this order; streaming thread).
    // The sample and what the steps learn of it. The extension, when the sample has one, is
    // released with the record.
    struct PinFrame {
        explicit PinFrame(IMediaSample* s);
        ~PinFrame();
        PinFrame(const PinFrame&) = delete;
        PinFrame& operator=(const PinFrame&) = delete;
        IMediaSample* sample;
        IKavuMediaSample* extension;
        BYTE* data;
        long size;               // the sample buffer's own size
        uint32_t forceKey;       // this frame must be a key frame
        uint32_t encodedLength;  // bytes of the unit or raw frame in the buffer
        uint32_t isKey;
        int64_t pts;
        // An encrypted unit with data and its starting counter; an empty sample and a raw frame
        // carry neither.
        bool encrypted;
        uint64_t cipherCounter;
    };
    static int32_t ClockMs();
    // Trace, the frame's copy of the settings and the Run hand-over; the sample starts empty.
    void BeginFrame(IMediaSample* sample);
    // A disconnected screen shown long enough, or a black-frame run that is complete: the
    // stream ends (*result S_FALSE).
    bool StreamEndsHere(HRESULT* result);
    // Pacing: the sleep over the frames the agent asked to skip.
    void SleepForSkippedFrames();
    // The activation's first frame waits for its Run; false (with what FillBuffer answers) when
    // a stop came first or the Run never did.
    bool WaitForFirstRun(HRESULT* result);
    // Restart signalling while the pin waits for the agent's restart: the restart request
    // repeated every 2 s. True when the frame ends here, empty.
    bool HoldForRestart();
    // While statistics are off, their switch is read again every 300 frames.
    void RefreshStatsSwitch();
    // Key-frame policy: the schedule, the agent's requests, and a key frame after a dropped unit.
    uint32_t DecideFrameKey();
    // The sample's buffer; false (with what FillBuffer answers) when it has none or no room.
    bool OpenSampleBuffer(PinFrame& frame, HRESULT* result);
    // The sample goes out with no data, no time stamps and no counter.
    HRESULT ReturnEmpty(PinFrame& frame);
    // The raw road: one NV12 frame read from the composed surface, stamped by its number; empty
    // once the surface turned protected in this run. True when the sample goes on to the closing
    // steps (with data or empty).
    bool ProduceRawFrame(PinFrame& frame);
    // The encoded road: pacing, the encoder's inputs, the encode with its retries and what its
    // outcome signals. True when the sample goes on to the closing steps (with data or empty).
    bool ProduceEncodedFrame(PinFrame& frame);
    // The presentation time of the next encoded frame on the stream clock's grid.
    int64_t NextEncodedTime();
    // Encodes the frame, again while the library asks for more data (bounded; a stop ends it).
    HRESULT EncodeWithRetries(PinFrame& frame, uint32_t blank, uint32_t* encrypted);
    // One encode of the frame's source: the disconnected or splash bitmap, a black frame or the
    // composed desktop.
    HRESULT EncodeFromSource(PinFrame& frame, uint32_t blank, uint32_t* encrypted);
    // Logs a key frame the schedule or the agent forced (and takes the agent's request).
    void NoteForcedKeyFrame(uint32_t forceKey);
    // Restart signalling after an encode: a dropped unit, an encryption error, a failed frame
    // (black-screen mode) or a changed protected state. True when the sample goes on.
    bool SignalEncodeOutcome(PinFrame& frame, HRESULT hr, uint32_t encrypted);
    // The sample's extension: frame number, key frame, encryption and counter.
    void MarkSampleExtension(PinFrame& frame);
    // The copy of the stream into the agent's copy file.
    void CopyToOutFile(const PinFrame& frame);
    // Counters, the sample's length and time stamps, and the frame's trace.
    void FinishSample(PinFrame& frame);
    // A frame that could not be composed, encoded or read: black-screen mode from now on.
    void EnterBlackScreenMode();
    // In black-screen mode with the display visible: the agent is asked to restart the graph
    // (event 29 with VIDEO_FILTER_ENCODE_ERROR) and the pin waits for it.
    void RequestRestartFromBlackScreen();

public:
    // The agent's settings: written only by the control commands, always under SettingsLock.
    PinSettings m_settings;

    // The run's state and its copies of the settings (streaming thread; see Threads above).
    // Thread, sizes and clocks.
    int64_t m_qpcPacingStart;
    HANDLE m_hMmcss;
    uint32_t m_cbImage;
    uint32_t m_cbImageNonPadded;
    int64_t m_qpcFrequency;
    CVrek_Encode m_BlackEncoder;
    CVrek_Encode m_Encoder;

    // Stream, output copy, adaptive bitrate and time-code window.
    uint32_t m_bEncrypted;
    HANDLE m_hOutFile;
    uint32_t m_AvgTimePerFrame;
    void* m_pAbrPullInterface;
    HWND m_hTimeCodeWnd;
    HDC m_hTimeCodeDC;
    HFONT m_hTimeCodeFont;
    HGDIOBJ m_hTimeCodeOldFont;
    RECT m_rcTimeCode;
    ptk::RegKey m_StatsKey;

    // Key frames and time stamps.
    uint8_t m_bFirstFrame;
    int64_t m_rtLastPTS;
    KeyFrameState m_keyFrames;
    uint32_t m_psrEntryFrame;
    int32_t m_nPsrRefreshFrames;
    uint8_t m_bPsrRefreshArmed;
    SYSTEMTIME m_psrEntryTime;

    // Statistics switch, stream time and counters.
    uint32_t m_bStatsEnabled;
    REFERENCE_TIME m_rtGraphStartTime;
    uint32_t m_nFrameNumber;
    uint32_t m_nFramesEncoded;
    uint32_t m_nGopFrame;
    uint64_t m_cipherCounter;  // the counter the encoder wrote last (big-endian bytes)
    double m_dQpcFrequency;
    IReferenceClock* m_pClock;

    // Display state, restart and events.
    uint32_t m_bBlackScreenMode;
    uint32_t m_bWaitForRestart;
    uint32_t m_waitForRestartTicks;
    HANDLE m_hRunEvent;
    uint32_t m_bRunSeen;
    HANDLE m_hDebugActiveEvent;
    HANDLE m_hDebugChangedEvent;
    HANDLE m_hDebugEncryptedEvent;
    CKVSource* m_pKVFilter;
    uint32_t m_bPreRunInitDone;
    uint32_t m_bDisplayActive;
    uint32_t m_bDisplayVisible;
    uint32_t m_bDisplayPower;
    uint32_t m_bTDRRestart;

    // Stream settings.
    uint32_t m_bLowDelay;
    uint32_t m_cabacMode;
    int64_t PsuedoFrameDur;
    wchar_t m_szTempFolder[MAX_PATH];  // "%LOCALAPPDATA%\Temp\", wide: any profile path
    uint32_t m_targetKbps;
    uint32_t m_maxKbps;
    uint8_t m_abrBytes6[6];
    uint32_t m_abrValue33;
    uint32_t m_bAdaptiveBitrate;
    uint32_t m_bSplashScreen;
    uint32_t m_bDisconnectedScreen;
    int32_t m_nDisconnectedFrames;
    int32_t m_nSkipFrames;
    uint32_t m_nBlackFrameMode;
    uint32_t m_BlackEncoderInit;
    uint64_t m_blackFrameType;
    uint64_t m_nNumBlackFramesEncoded;
    uint32_t m_ForceBlackFramePSRtime;
    double m_dCurrentFrameRate;
    double m_dFrameRate;
    double m_dFramePeriod;
    uint16_t m_rateControl;
    uint16_t m_gopSize;
    uint32_t m_codecFourCC;
    uint16_t m_codecProfile;
    uint16_t m_codecLevel;
    uint16_t m_decodeBufferDelay;
    uint16_t m_bufferSizeKB;
    uint32_t m_maxFrameSize;
    uint32_t m_bRollingIntra;

    // Pacing and panel self-refresh.
    uint32_t m_nBlackFramePSRHold;
    uint32_t m_bPSRAllowed;
    double m_dPSRMaxSkipTime;
    uint32_t m_bInPSR;
    uint32_t m_nPSRExitFrames;
    uint32_t m_nPSRHoldOff;
    uint32_t m_bCinematicSync;
    uint32_t m_bAnchorUpdate;
    double m_dNewAnchorFrameTime;
    double m_dNextFrameTime;
    double m_dAnchorFrameTime;
    volatile LONG m_nFrameRequests;
    double m_dLastFrameTime;
    uint32_t m_DXVersion;
    uint32_t m_bOpenLoop;
    double m_dLastWakeTime;
    double m_dVsyncTime;
    double m_dVsyncAnchor;
    HANDLE m_hVsyncEvent;
    double m_dCapturePoint;
    uint32_t m_bPeriodic;
    CRITICAL_SECTION m_csCaptureMode;
    uint32_t m_bModeSwitchPending;
    uint32_t m_newOpenLoop;
    uint32_t m_newPSRAllowed;

    // Encoder and adaptive-bitrate settings.
    uint32_t m_targetUsage;
    uint32_t m_abrValue25;
    uint32_t m_abrValue29;
    AbrPlugin m_Abr;
    AbrEncodeValues m_AbrStartRecord;
    uint32_t m_AdaptiveBitrateThreshold;

private:
    uint32_t m_bWfdTestMode;  // the set-up of this run applies the constrained-baseline test mode

    // Composition this pin set up (valid while it owns composition).
    uint32_t m_composeDXVersion;
    uint32_t m_composeWidth;
    uint32_t m_composeHeight;
    // The encryption state was learnt by the connection's set-up and no run used it yet.
    uint32_t m_bEncryptionFresh;
    // A unit was dropped for its size and no unit went out since: the next frame is a key frame.
    uint32_t m_bKeyFrameAfterDrop;
    // The surface turned protected during this raw run: its later frames go out empty.
    uint32_t m_bRawSurfaceProtected;

    // Events of a start, kept back by the streaming thread during OnThreadCreate and raised by
    // the graph's thread once the thread answered (OnThreadStartAnswered). The thread writes
    // them before its answer and the graph's thread reads them after it, so the answer orders
    // the two; no lock.
    struct StartEvent {
        UINT32 event;
        UINT32 value;
    };
    static const uint32_t kMaxStartEvents = 4;
    StartEvent m_startEvents[kMaxStartEvents];
    uint32_t m_nStartEvents;
    uint32_t m_bHoldStartEvents;  // the streaming thread is in OnThreadCreate
    // The run's copy of the process-wide configuration, taken when it started.
    VideoSourceConfig m_runConfig;
    // This run started the encoders (the encoded stream), so its end shuts them down.
    uint32_t m_bEncodersStarted;
    // The counts of the agent's requests and pacing changes this pin took last.
    uint32_t m_blackFrameRequestsTaken;
    uint32_t m_cinematicRequestsTaken;
    uint32_t m_anchorUpdateRequestsTaken;
    uint32_t m_tdrRequestsTaken;
    uint32_t m_pacingChangesTaken;

    // Run -> streaming thread hand-over, under m_csRunHandOver.
    CRITICAL_SECTION m_csRunHandOver;
    IReferenceClock* m_pRunClock;  // the clock of the newest Run, or null
    uint32_t m_bRunPending;        // a Run not yet taken over by the streaming thread
};
