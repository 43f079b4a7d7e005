#pragma once
// VideoSourceConfig: the filter's process-wide configuration record (frame size, stream options,
// stream initialisation vector, file-source test settings), with the routines that fill it from
// the registry.
//
// One instance per process (g_VideoSourceConfig), zero when the library is loaded.
// CKVSource::CreateInstance loads the product key into it (LoadSourceConfig); the output pin's
// constructor clears it and loads the test key and the product key again (CheckFileSource), so
// every filter creation starts from a fresh record. Afterwards the pin and the control commands
// change single fields.
//
// Threads: the agent's threads own the record: the filter's creation loads it and the control
// commands change its fields, each under the settings lock (SettingsLock below); the graph's thread
// writes the aligned frame size of the pre-run initialisation under it too. A run copies the
// record once, when it starts, under that lock, and its streaming thread reads only that copy.
//
// Failure: the loaders answer plain integers: 0, or -1 when the file source is switched on and a
// value it requires is missing. A missing key is logged and counts as success.

#include <windows.h>

#include <cstdint>

struct VideoSourceConfig {
    uint32_t alignedWidth;          // frame width rounded up to 16 ("VideoScreenWidth", then the pre-run initialisation)
    uint32_t alignedHeight;         // likewise ("VideoScreenHeight")
    uint32_t width;                 // exact frame width the agent set; 0 until then
    uint32_t height;                // exact frame height
    int32_t wirelessDisplayId;      // "Kavu display id" of the test key; -1 when absent
    wchar_t fileSourceName[260];    // "VideoSourceFileName"
    uint32_t fileSourceActive;      // 1 when the file source is on and complete
    uint32_t loop;                  // "VideoLoop" (0 or 1)
    uint32_t initCaptureDriver;     // "VideoInitCapDriver" (0 or 1)
    uint32_t inMemory;              // "VideoInMemory" (0 or 1)
    uint32_t memoryFrames;          // "VideoMemoryFrames"
    uint32_t timeInterval;          // frame interval, 100-ns units
    uint32_t forcedFormat;          // "VideoForceFormat": 1 IYUV, 2 NV12 (only logged)
    uint32_t inputAlignedTo16;      // "VideoScreenInputPaddedTo16"
    uint32_t sendNonEncodedStream;  // non-zero: raw NV12 frames instead of an encoded stream
    wchar_t outToFilePath[260];     // "VideoSourceOutToFile": copy of the stream, when not empty
    uint32_t traceMarks;            // "VideoXPerfMarks"
    uint32_t traceMarkFrameCount;   // "VideoXPerfFrameCount"
    uint8_t streamIV[8];            // "RIV Binary" of the test key, or the agent's vector
    uint32_t flipCaptureRequest;
    uint32_t flipCaptureArgument;
    uint32_t flipCaptureAvailable;
    uint32_t colourFormatCode;      // bytes per captured pixel for the image-size query
};

extern VideoSourceConfig g_VideoSourceConfig;

// Sets the aligned frame size from the exact one (each side rounded up to 16). The splash-screen
// command leaves the bitmap's own size in the aligned fields and a later resolution command
// changes only the exact size, so whoever sizes surfaces, buffers or a media type from a copy of
// the record derives the aligned size first. Touches only the copy it is given.
void DeriveAlignedSize(VideoSourceConfig* config);

// The settings lock: held while g_VideoSourceConfig or any pin's PinSettings record is read or
// written, for a copy or a store only (never across a call into another subsystem or the agent).
// Process-wide, because the record it guards is. Not recursive.
class SettingsLock {
public:
    SettingsLock();
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
};

// A copy of g_VideoSourceConfig taken under the settings lock.
VideoSourceConfig SnapshotSourceConfig();

// Reads the product key HKCU "Software\Veloq Corporation\Veloq Kavu" into config without
// clearing it first. The copy file's path ("VideoSourceOutToFile") comes from the same key under
// HKLM instead in an elevated process or a service (UserHiveMayNamePaths). 0 on success (also
// without the key or with the file source off); -1 when the file source is on and one of its
// required values is missing.
int32_t LoadSourceConfig(VideoSourceConfig* config);
// Reads the test key HKCU "Software\Veloq Corporation\QorAgentTest". Always 0.
int32_t LoadTestSettings(VideoSourceConfig* config);
// -1 for a null record; else clears it, loads the test key and the product key, and tells the
// user with a message box (then -1) when the file-source settings are incomplete, or logs it at
// level 3 where the process has no interactive desktop; else 0.
int32_t CheckFileSource(VideoSourceConfig* config);
