// The filter's control settings: IKavuFilterInterface::SetParam of CKVSource (see KVSource.h).
//
// Almost every command stores a value into the output pin's record of the agent's settings
// (PinSettings) or into the process-wide VideoSourceConfig record; a run takes its copy of them
// when it starts, or at the start of each frame for the settings a frame reads, so a change
// applies at the next run or the next frame. A few commands act at once: display topology and
// modes, the notification callback, the main encoder's cipher counter, the signal to the
// vsync-aligned pacing wait. Requests (black frames, a cinematic-sync anchor and its update, a
// graphics restart) are counted in the record and taken once by the streaming thread.
//
// Arguments, fixed per command: a value (the low 32 bits of the pointer-sized argument), a flag
// (argument not zero), a 64-bit value (the whole argument) or data read through the pointer.
//
// Threads: the agent's threads, while the graph's and the streaming thread copy the same records.
// Every store into either record is made under the settings lock (SettingsLock), which is held for
// the store only (no log line, file or call into another subsystem under it). Besides: the
// capture-mode switch is handed over inside the pin's m_csCaptureMode, the frame-request counter
// changes only with interlocked operations, the vsync time is stored before the auto-reset
// m_hVsyncEvent is signalled, and the restart wait is one flag of the pin that these commands
// clear or set.
//
// Failure: S_OK unless stated; 87 for a missing argument of commands 0 and 2; E_FAIL for the pin
// commands without a pin and for a Direct3D version switch from an unknown version; E_POINTER
// (nothing changed) for a null pointer where another command reads through it; E_INVALIDARG with a
// level-3 line (nothing changed) for a value the stream cannot be built from: a frame rate from
// which no frame period can be derived, a codec, profile or level the encoder does not take, a
// Direct3D version other than 9 and 11, a frame size the surfaces or the buffer arithmetic cannot
// hold, a time that is not a performance-counter time of now.

#include "filter/KVSource.h"

#include "filter/KVSourceOutputPin.h"
#include "filter/VideoSourceConfig.h"

#include "core/Log.h"
#include "core/RegKey.h"
#include "display/CompatibleModes.h"
#include "display/DisplayTopology.h"
#include "display/DriverControl.h"
#include "display/KavuDisplayId.h"
#include "encoder/CodecSupport.h"
#include "stats/Notify.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// The name this file's records carry in their trailer (the filter's own).
const char kLogFile[] = "KVSource";

// The test key that also receives the agent's stream initialisation vector.
const wchar_t kTestKeyPath[] = L"Software\\Veloq Corporation\\QorAgentTest";
const wchar_t kStreamIvValue[] = L"RIV Binary";

// The splash screen's frame size when its bitmap gives none.
const uint32_t kSplashDefaultWidth = 1280;
const uint32_t kSplashDefaultHeight = 720;

// The largest frame side: the largest Direct3D 11 texture side. At that size the pin's 32-bit
// buffer arithmetic (aligned width x aligned height x 4 for a bitmap frame) still holds.
const uint32_t kMaxFrameSide = 16384;

// The window around the current performance-counter time in which an agent's time (seconds of
// that counter) is taken. Later than that, the open-loop wait would sleep through a stop; much
// earlier, its catch-up would step through millions of frame periods.
const double kMaxSecondsAhead = 1.0;
const double kMaxSecondsBehind = 3600.0;

#define CONTROL_LOG(level, ...) LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, (level), __VA_ARGS__)

uint32_t Value(void* argument)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
}

uint32_t Flag(void* argument)
{
    return argument != nullptr ? 1u : 0u;
}

template <typename T>
T Read(void* argument)
{
    T value;
    std::memcpy(&value, argument, sizeof(value));
    return value;
}

// A frame rate from which the frame period and the average time per frame (a positive 32-bit count
// of 100-ns units) can be derived.
bool UsableFrameRate(double fps)
{
    if (!std::isfinite(fps) || !(fps > 0.0)) {
        return false;
    }
    const double avgTimePerFrame = 10000000.0 / fps + 0.5;
    return avgTimePerFrame >= 1.0 && avgTimePerFrame < 4294967296.0;
}

double CounterSeconds()
{
    LARGE_INTEGER frequency = {};
    LARGE_INTEGER counter = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return frequency.QuadPart > 0 ? static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart)
                                  : 0.0;
}

// A time in seconds of the performance counter that lies near enough to now for the pacing waits.
bool UsableCounterTime(double seconds)
{
    const double now = CounterSeconds();
    return std::isfinite(seconds) && seconds >= now - kMaxSecondsBehind && seconds <= now + kMaxSecondsAhead;
}

bool UsableFrameSize(uint32_t width, uint32_t height)
{
    return width >= 1 && width <= kMaxFrameSide && height >= 1 && height <= kMaxFrameSide;
}

// The frame size that the splash bitmap gives, when the file at `path` holds complete headers
// (14-byte file header, 40-byte information header) with a positive width and height.
bool ReadSplashSize(const wchar_t* path, uint32_t* width, uint32_t* height)
{
    FILE* file = nullptr;
    if (_wfopen_s(&file, path, L"rb") != 0 || file == nullptr) {
        return false;
    }
    BITMAPFILEHEADER fileHeader;
    BITMAPINFOHEADER infoHeader;
    const bool complete = std::fread(&fileHeader, sizeof(fileHeader), 1, file) == 1 &&
                          std::fread(&infoHeader, sizeof(infoHeader), 1, file) == 1;
    std::fclose(file);
    // A top-down bitmap (negative height) or an empty one gives no frame size: taken as it stands,
    // a negative value would become a frame of four billion rows. Nor does one larger than the
    // surfaces take.
    if (!complete || infoHeader.biWidth <= 0 || infoHeader.biHeight <= 0 ||
        !UsableFrameSize(static_cast<uint32_t>(infoHeader.biWidth), static_cast<uint32_t>(infoHeader.biHeight))) {
        return false;
    }
    *width = static_cast<uint32_t>(infoHeader.biWidth);
    *height = static_cast<uint32_t>(infoHeader.biHeight);
    return true;
}
}  // namespace

STDMETHODIMP CKVSource::SetParam(UINT32 id, void* p1, void* p2)
{
    CKVSourceOutputPin* const pin = m_pOutputPin;
    VideoSourceConfig& config = g_VideoSourceConfig;

    switch (id) {
    case VIDEO_FILTER_SET_CURSORVISIBLE:
        if (p1 == nullptr) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CURSORVISIBLE) - Param1 is NULL");
            return VIDEO_FILTER_RESULT_MISSING_ARGUMENT;
        }
        SetCursorVisible(Read<uint32_t>(p1));
        return S_OK;

    case VIDEO_FILTER_SET_MONITORSTATE:
        if (p1 == nullptr) {
            CONTROL_LOG(5, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_MONITORSTATE) - Param1 is NULL");
            return VIDEO_FILTER_RESULT_MISSING_ARGUMENT;
        }
        if (Read<uint32_t>(p1) == 0) {
            CONTROL_LOG(5, "CKVSource::SetParam(VIDEO_FILTER_SET_MONITORSTATE) - Display OFF notification rcvd");
        } else {
            CONTROL_LOG(5, "CKVSource::SetParam(VIDEO_FILTER_SET_MONITORSTATE) - Display ON notification rcvd");
        }
        return S_OK;

    case VIDEO_FILTER_SET_CLONE_MODE:
        SetNotifyClone();
        return S_OK;

    case VIDEO_FILTER_SET_MODE_LIMIT:
        if (p1 != nullptr) {
            const uint32_t limit = Read<uint32_t>(p1);
            SetModeLimit(&limit);
        }
        return S_OK;

    case VIDEO_FILTER_SET_KAVU_DISPLAY_ID:
        KavuDisplayId = Value(p1);
        return S_OK;

    case VIDEO_FILTER_SET_ENCODED_STREAM: {
        // Taken by the next run; a run keeps the mode it started with.
        SettingsLock lock;
        config.sendNonEncodedStream = p1 == nullptr ? 1u : 0u;
        return S_OK;
    }

    case VIDEO_FILTER_SET_STREAM_IV: {
        if (p1 == nullptr) {
            return E_POINTER;
        }
        uint8_t iv[sizeof(config.streamIV)];
        std::memcpy(iv, p1, sizeof(iv));
        {
            SettingsLock lock;
            std::memcpy(config.streamIV, iv, sizeof(iv));
        }
        // Kept for the test set-up only when its key exists; a failure is no error.
        ptk::RegKey testKey;
        if (testKey.Open(HKEY_CURRENT_USER, kTestKeyPath, false, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            (void)testKey.SetBinaryValue(kStreamIvValue, iv, sizeof(iv));
            (void)testKey.Close();
        }
        return S_OK;
    }

    case VIDEO_FILTER_SET_DISPLAY_ACTIVE:
    case VIDEO_FILTER_SET_DISPLAY_VISIBLE: {
        const uint32_t flag = Flag(p1);
        if (pin != nullptr) {
            {
                SettingsLock lock;
                if (id == VIDEO_FILTER_SET_DISPLAY_ACTIVE) {
                    pin->m_settings.m_bDisplayActive = flag;
                } else {
                    pin->m_settings.m_bDisplayVisible = flag;
                }
            }
            if (flag == 1) {
                pin->m_bWaitForRestart = 0;
            }
        }
        if (id == VIDEO_FILTER_SET_DISPLAY_ACTIVE) {
            CONTROL_LOG(5, ": Notice - Display Active = %ld", static_cast<long>(flag));
        } else {
            CONTROL_LOG(5, ": Notice - Display Visible = %ld", static_cast<long>(flag));
        }
        return S_OK;
    }

    case VIDEO_FILTER_SET_DISPLAY_POWER: {
        const uint32_t flag = Flag(p1);
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_bDisplayPower = flag;
        }
        CONTROL_LOG(5, ": Notice - Display Power = %ld", static_cast<long>(flag));
        return S_OK;
    }

    case VIDEO_FILTER_SET_TDR_RESTART:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_bTDRRestart = 1;
            pin->m_settings.m_tdrRequests += 1;
        }
        CONTROL_LOG(5, ": Notice - TDR restart notification");
        return S_OK;

    case VIDEO_FILTER_WAIT_FOR_RESTART:
        if (pin != nullptr) {
            pin->WaitForRestart();
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_WAIT_FOR_RESTART");
        return S_OK;

    case VIDEO_FILTER_SET_BITRATE:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_targetKbps = Value(p1) / 1000;
            pin->m_settings.m_maxKbps = Value(p2) / 1000;
        }
        return S_OK;

    case VIDEO_FILTER_SET_ADAPTIVE_BITRATE:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_bAdaptiveBitrate = Flag(p1);
        }
        return S_OK;

    case VIDEO_FILTER_SET_ABR_PARAM_BYTES:
        if (p1 == nullptr) {
            return E_POINTER;
        }
        if (pin != nullptr) {
            uint8_t bytes[sizeof(pin->m_settings.m_abrBytes6)];
            std::memcpy(bytes, p1, sizeof(bytes));
            SettingsLock lock;
            std::memcpy(pin->m_settings.m_abrBytes6, bytes, sizeof(bytes));
        }
        return S_OK;

    case VIDEO_FILTER_SET_ABR_PARAM_PAIR:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_abrValue25 = Value(p1);
            pin->m_settings.m_abrValue29 = Value(p2);
        }
        return S_OK;

    case VIDEO_FILTER_SET_FRAME_RATE: {
        if (p1 == nullptr) {
            return E_POINTER;
        }
        const double fps = Read<double>(p1);
        // A zero, negative or non-finite rate would make the period and both durations meaningless.
        if (!UsableFrameRate(fps)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_FRAME_RATE) - invalid frame rate %f", fps);
            return E_INVALIDARG;
        }
        if (pin == nullptr) {
            return S_OK;
        }
        const double period = 1.0 / fps;
        const uint32_t avgTimePerFrame = static_cast<uint32_t>(10000000.0 / fps + 0.5);
        const int64_t frameDuration = static_cast<int64_t>(std::ceil(period * 10000000.0));
        {
            SettingsLock lock;
            PinSettings& settings = pin->m_settings;
            settings.m_dFrameRate = fps;
            settings.m_dFramePeriod = period;
            settings.m_AvgTimePerFrame = avgTimePerFrame;
            settings.PsuedoFrameDur = frameDuration;
            settings.m_pacingChanges += 1;
            config.timeInterval = avgTimePerFrame;
        }
        CONTROL_LOG(5, " - Notice - VIDEO_FILTER_SET_FRAME_RATE - Frame rate = %.2f", fps);
        CONTROL_LOG(6, "PsuedoFrameDur = %I64d (from %f)", static_cast<long long>(frameDuration), period);
        return S_OK;
    }

    case VIDEO_FILTER_SET_CURRENT_FRAME_RATE: {
        if (p1 == nullptr) {
            return E_POINTER;
        }
        // The frame-skip sleep divides by it.
        const double fps = Read<double>(p1);
        if (!UsableFrameRate(fps)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE) - invalid frame rate %f",
                        fps);
            return E_INVALIDARG;
        }
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_dCurrentFrameRate = fps;
        }
        return S_OK;
    }

    case VIDEO_FILTER_SET_SPLASH_SCREEN: {
        if (pin == nullptr) {
            return E_FAIL;
        }
        KavuDisplayId = kNoKavuDisplayId;
        wchar_t path[MAX_PATH] = {};
        // A cut path would name another file: then there is no splash bitmap.
        const int length = _snwprintf_s(path, MAX_PATH, _TRUNCATE, L"%lsKavuSplashScreen.bmp", pin->m_szTempFolder);
        uint32_t width = kSplashDefaultWidth;
        uint32_t height = kSplashDefaultHeight;
        if (length >= 0) {
            (void)ReadSplashSize(path, &width, &height);  // the default size stays without a bitmap
        }
        SettingsLock lock;
        pin->m_settings.m_bSplashScreen = Value(p1);
        config.alignedWidth = config.width = width;
        config.alignedHeight = config.height = height;
        return S_OK;
    }

    case VIDEO_FILTER_SET_RATE_CONTROL:
    case VIDEO_FILTER_SET_PROFILE:
    case VIDEO_FILTER_SET_LEVEL:
    case VIDEO_FILTER_SET_GOP_SIZE:
    case VIDEO_FILTER_SET_DECODE_BUFFER_DELAY:
    case VIDEO_FILTER_SET_BUFFER_SIZE: {
        if (p1 == nullptr) {
            return E_POINTER;
        }
        const uint16_t value = Read<uint16_t>(p1);
        if (id == VIDEO_FILTER_SET_PROFILE && !IsSupportedProfile(value)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_PROFILE) - unsupported profile %u",
                        static_cast<unsigned>(value));
            return E_INVALIDARG;
        }
        if (id == VIDEO_FILTER_SET_LEVEL && !IsSupportedLevel(value)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_LEVEL) - unsupported level %u",
                        static_cast<unsigned>(value));
            return E_INVALIDARG;
        }
        if (pin != nullptr) {
            SettingsLock lock;
            PinSettings& settings = pin->m_settings;
            switch (id) {
            case VIDEO_FILTER_SET_RATE_CONTROL: settings.m_rateControl = value; break;
            case VIDEO_FILTER_SET_PROFILE: settings.m_codecProfile = value; break;
            case VIDEO_FILTER_SET_LEVEL: settings.m_codecLevel = value; break;
            case VIDEO_FILTER_SET_GOP_SIZE: settings.m_gopSize = value; break;
            case VIDEO_FILTER_SET_DECODE_BUFFER_DELAY: settings.m_decodeBufferDelay = value; break;
            default: settings.m_bufferSizeKB = value; break;
            }
        }
        if (id == VIDEO_FILTER_SET_DECODE_BUFFER_DELAY) {
            CONTROL_LOG(5, " - Notice - VIDEO_FILTER_SET_DECODE_BUFFER_DELAY = %d", static_cast<int>(value));
        }
        return S_OK;
    }

    case VIDEO_FILTER_SET_CODEC: {
        if (p1 == nullptr) {
            return E_POINTER;
        }
        const uint32_t fourCC = Read<uint32_t>(p1);
        if (!IsSupportedCodec(fourCC)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CODEC) - unsupported codec %#x", fourCC);
            return E_INVALIDARG;
        }
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_codecFourCC = fourCC;
        }
        return S_OK;
    }

    case VIDEO_FILTER_SET_ABR_PARAM_VALUE:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_abrValue33 = Value(p1);
        }
        return S_OK;

    case VIDEO_FILTER_SET_ABR_PULL_INTERFACE:
        // Kept without a reference: the agent keeps the object alive while the stream runs.
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_pAbrPullInterface = p1;
        }
        return S_OK;

    case VIDEO_FILTER_SET_DISCONNECTED_SCREEN:
        if (pin == nullptr) {
            return E_FAIL;
        }
        {
            SettingsLock lock;
            pin->m_settings.m_bDisconnectedScreen = Value(p1);
        }
        return S_OK;

    case VIDEO_FILTER_SET_SKIP_FRAMES:
        if (pin == nullptr) {
            return E_FAIL;
        }
        {
            SettingsLock lock;
            pin->m_settings.m_nSkipFrames = static_cast<int32_t>(Value(p1));
        }
        return S_OK;

    case VIDEO_FILTER_SET_MAX_FRAME_SIZE:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_maxFrameSize = Value(p1);
        }
        return S_OK;

    case VIDEO_FILTER_SET_FLIP_CAPTURE:
        // Flip capture is never available in this system, so the values are not taken.
        {
            SettingsLock lock;
            if (config.flipCaptureAvailable != 0) {
                config.flipCaptureRequest = Value(p1);
                config.flipCaptureArgument = Value(p2);
            }
        }
        return S_OK;

    case VIDEO_FILTER_SET_PSR_ALLOWED: {
        const uint32_t allowed = Value(p1);
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_bPSRAllowed = allowed;
            pin->m_settings.m_pacingChanges += 1;
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_PSR_ALLOWED = %ld", static_cast<long>(allowed));
        return S_OK;
    }

    case VIDEO_FILTER_SET_PSR_MAX_SKIP_TIME: {
        // Half-seconds, through single precision as the agent's value has always been taken.
        const double seconds = static_cast<double>(static_cast<float>(Value(p1))) * 0.5;
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_dPSRMaxSkipTime = seconds;
            pin->m_settings.m_pacingChanges += 1;
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_PSR_MAX_SKIP_TIME = %f seconds", seconds);
        return S_OK;
    }

    case VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE: {
        const uint32_t on = Value(p1);
        if (on != 0 && p2 == nullptr) {
            return E_POINTER;
        }
        const double anchor = on != 0 ? Read<double>(p2) : 0.0;
        if (on != 0 && !UsableCounterTime(anchor)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE) - invalid anchor time %f",
                        anchor);
            return E_INVALIDARG;
        }
        if (pin == nullptr) {
            return S_OK;
        }
        {
            // The next frame takes the mode and its anchor (a request of its own).
            SettingsLock lock;
            PinSettings& settings = pin->m_settings;
            settings.m_bCinematicSync = on;
            settings.m_bAnchorUpdate = 0;
            settings.m_dAnchorFrameTime = on != 0 ? anchor : 0.0;
            settings.m_dNextFrameTime = settings.m_dAnchorFrameTime;
            settings.m_dNewAnchorFrameTime = 0.0;
            settings.m_cinematicRequests += 1;
            settings.m_pacingChanges += 1;
        }
        if (on != 0) {
            CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE CS = ON, AnchorFrameTime = %f", anchor);
        } else {
            CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE CS = OFF");
        }
        return S_OK;
    }

    case VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE: {
        if (pin == nullptr) {
            return S_OK;
        }
        {
            SettingsLock lock;
            if (pin->m_settings.m_bCinematicSync == 0) {
                return S_OK;
            }
        }
        if (p1 == nullptr) {
            return E_POINTER;
        }
        const double anchor = Read<double>(p1);
        if (!UsableCounterTime(anchor)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE) - invalid anchor time %f",
                        anchor);
            return E_INVALIDARG;
        }
        {
            SettingsLock lock;
            // Cinematic sync may have been switched off meanwhile: then there is nothing to update.
            if (pin->m_settings.m_bCinematicSync == 0) {
                return S_OK;
            }
            pin->m_settings.m_dNewAnchorFrameTime = anchor;
            pin->m_settings.m_bAnchorUpdate = 1;
            pin->m_settings.m_anchorUpdateRequests += 1;
        }
        CONTROL_LOG(7, ": Notice - VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE NewAnchorFrameTime = %f", anchor);
        return S_OK;
    }

    case VIDEO_FILTER_FRAME_REQUEST:
        if (pin != nullptr) {
            InterlockedIncrement(&pin->m_nFrameRequests);
        }
        return S_OK;

    case VIDEO_FILTER_SET_LOW_DELAY:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_bLowDelay = Value(p1);
        }
        return S_OK;

    case VIDEO_FILTER_SET_CABAC_MODE:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_cabacMode = Value(p1);
        }
        return S_OK;

    case VIDEO_FILTER_SET_TARGET_USAGE: {
        const uint32_t usage = Value(p1);
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_targetUsage = usage;
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_TARGET_USAGE TargetUsage = %ld", static_cast<long>(usage));
        return S_OK;
    }

    case VIDEO_FILTER_IDR_REQUEST:
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_IDR_REQUEST");
        if (pin != nullptr) {
            pin->m_keyFrames.m_bIDRRequest = 1;
            // One pending request is enough to keep the pacing from skipping the key frame.
            (void)InterlockedCompareExchange(&pin->m_nFrameRequests, 1, 0);
        }
        return S_OK;

    case VIDEO_FILTER_SET_ROLLING_INTRA:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_bRollingIntra = Flag(p1);
        }
        return S_OK;

    case VIDEO_FILTER_SET_RESOLUTION:
        if (!UsableFrameSize(Value(p1), Value(p2))) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_RESOLUTION) - unsupported size %lu x %lu",
                        static_cast<unsigned long>(Value(p1)), static_cast<unsigned long>(Value(p2)));
            return E_INVALIDARG;
        }
        {
            SettingsLock lock;
            config.width = Value(p1);
            config.height = Value(p2);
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_RESOLUTION = %ld x %ld", static_cast<long>(Value(p1)),
                    static_cast<long>(Value(p2)));
        return S_OK;

    case VIDEO_FILTER_SET_CHUNK_CALLBACK:
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_CHUNK_CALLBACK = %p, %p", p1, p2);
        SetNotifyCallback(reinterpret_cast<NotifyCallback>(p1), p2);
        return S_OK;

    case VIDEO_FILTER_SET_BLACK_FRAME: {
        if (pin == nullptr) {
            return E_FAIL;
        }
        const uint32_t mode = Value(p1);
        const uint64_t type = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p2));
        {
            // The next frame takes the request; the run ends the black frames on its own copy.
            SettingsLock lock;
            PinSettings& settings = pin->m_settings;
            settings.m_nBlackFrameMode = mode;
            settings.m_blackFrameType = type;
            settings.m_nBlackFramePSRHold = 1;
            settings.m_blackFrameRequests += 1;
        }
        CONTROL_LOG(6, "CKVSource::SetParamSetParam::VIDEO_FILTER_SET_BLACK_FRAME - %d , Frames Type - %ld",
                    static_cast<int>(mode), static_cast<long>(type));
        return S_OK;
    }

    case VIDEO_FILTER_SET_VSYNC_TIMES: {
        if (p1 == nullptr || p2 == nullptr) {
            return E_POINTER;
        }
        (void)Read<double>(p1);  // the first time is read but not used
        const double vsync = Read<double>(p2);
        if (!UsableCounterTime(vsync)) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_VSYNC_TIMES) - invalid vsync time %f", vsync);
            return E_INVALIDARG;
        }
        if (pin != nullptr) {
            pin->m_dVsyncTime = vsync;
            if (pin->m_hVsyncEvent != nullptr) {
                SetEvent(pin->m_hVsyncEvent);
            }
        }
        return S_OK;
    }

    case VIDEO_FILTER_SET_VSYNC_ALIGN:
        if (pin != nullptr) {
            SettingsLock lock;
            pin->m_settings.m_bOpenLoop = 0;
            pin->m_settings.m_pacingChanges += 1;
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_VSYNC_ALIGN: Set to ON");
        return S_OK;

    case VIDEO_FILTER_SET_DX_VERSION: {
        const uint32_t version = Value(p1);
        // Composition and the encoders have a Direct3D 9 and a Direct3D 11 path only: any other
        // version would make every later set-up of this filter fail.
        if (version != 9 && version != 11) {
            CONTROL_LOG(3, "Error: CKVSource::SetParam(VIDEO_FILTER_SET_DX_VERSION) - unsupported version %lu",
                        static_cast<unsigned long>(version));
            return E_INVALIDARG;
        }
        {
            SettingsLock lock;
            if (pin == nullptr || (pin->m_settings.m_DXVersion != 9 && pin->m_settings.m_DXVersion != 11)) {
                return E_FAIL;
            }
            pin->m_settings.m_DXVersion = version;
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_DX_VERSION = %ld", static_cast<long>(version));
        return S_OK;
    }

    case VIDEO_FILTER_DYNAMIC_OPENLOOP_SWITCH: {
        const uint32_t openLoop = Value(p1);
        const uint32_t psrAllowed = Value(p2);
        if (pin != nullptr) {
            {
                // The agent's word on both settings, which the switch applies at the next frame.
                SettingsLock lock;
                pin->m_settings.m_bOpenLoop = openLoop;
                pin->m_settings.m_bPSRAllowed = psrAllowed;
            }
            EnterCriticalSection(&pin->m_csCaptureMode);
            pin->m_bModeSwitchPending = 1;
            pin->m_newOpenLoop = openLoop;
            pin->m_newPSRAllowed = psrAllowed;
            LeaveCriticalSection(&pin->m_csCaptureMode);
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_DYNAMIC_OPENLOOP_SWITCH: OpenLoop: %ld, PSR: %ld",
                    static_cast<long>(openLoop), static_cast<long>(psrAllowed));
        return S_OK;
    }

    case VIDEO_FILTER_SET_NON_GDI_COMPOSE:
        CONTROL_LOG(5, ": Notice - NON-GDI Compose Supported notification = %ld", static_cast<long>(Value(p1)));
        return S_OK;

    case VIDEO_FILTER_SET_VSYNC_ALIGNED_VALUES: {
        const int32_t capturePointMs = static_cast<int32_t>(Value(p1));
        const uint32_t periodic = Value(p2);
        if (pin == nullptr) {
            return S_OK;
        }
        double capturePoint = 0.0;
        {
            SettingsLock lock;
            PinSettings& settings = pin->m_settings;
            // Negative: that many milliseconds before the end of the frame period.
            if (capturePointMs < 0) {
                settings.m_dCapturePoint = settings.m_dFramePeriod - -static_cast<double>(capturePointMs) * 0.001;
            } else {
                settings.m_dCapturePoint = static_cast<double>(capturePointMs) * 0.001;
            }
            settings.m_bPeriodic = periodic;
            settings.m_pacingChanges += 1;
            capturePoint = settings.m_dCapturePoint;
        }
        CONTROL_LOG(5, ": Notice - VIDEO_FILTER_SET_VSYNC_ALIGNED_VALUES: CapturePoint (%d)=(%f), Periodic = %ld",
                    static_cast<int>(capturePointMs), capturePoint, static_cast<long>(periodic));
        return S_OK;
    }

    case VIDEO_FILTER_SET_CIPHER_COUNTER:
        if (p1 == nullptr) {
            return E_POINTER;
        }
        if (pin != nullptr) {
            // The next encoder start (of either encoder, of this stream or the next) begins there,
            // never inside counter blocks the process already used under the stream's vector.
            pin->m_Encoder.SetCipherCounter(Read<uint64_t>(p1));
        }
        return S_OK;

    default:
        CONTROL_LOG(4, "SetParam::Rcvd an invalid valueidx - %#x", id);
        return S_OK;
    }
}
