#pragma once
// CVrek_Encode: the system's H.264 encoder. One object wraps one session of the graphics maker's
// encoding library (reached through the dispatcher) and one encoder on it; it builds the video
// parameters with their extension buffers, takes one composed surface per EncodeFrame and returns
// one access unit, plain or encrypted by the hardware (AES-128 in counter mode, the counter handed
// out with every unit). The output pin owns two (the main and the black-frame encoder), which
// encrypt under the same key and initialisation vector and so share one cipher counter source
// (ShareCipherCounters), whose record of the blocks used under a vector lasts as long as the
// process (CipherCounterSource.h): each encrypted unit reserves the counter blocks it used, and an
// encoder whose library session would go on at blocks another unit already used (of this stream,
// or of an earlier filter's under the same vector) is restarted at the next unused counter first
// (its next picture is then an IDR). The compose interface calls EncodeFrame.
//
// After a graphics-device reset (Shutdown with a non-zero mode) the library's encoder and session
// are not closed: their Close would go into the device that was reset. At the next start, or when
// the object is destroyed, they go to DeviceResetSessions, which keeps them open for the life of
// the process and frees the wrappers; the library never holds the allocators' own records, only a
// KVFrameAllocatorLink per session, which is detached then, so that nothing the library may still
// call reaches this object once it is gone.
//
// Calling order: constructor (probes the library's API version once); per stream SetDefaultParams,
// GetVideoParams, edits of the copy, GetVersion, AddVideoSignalInfo / SetMaxFrameSize /
// SetIntraRefresh on the copy, InitBuffers, StartEncoder; EncodeFrame per frame, ChangeBitrate or
// ChangeFrameRate between frames; Shutdown; destructor.
//
// Threads: everything runs on the pin's streaming thread (the constructor and destructor on the
// threads that build and destroy the pin); there is no lock of its own. The only calls from the
// agent's threads are GetNextCipherCounter and SetCipherCounter, which go to the counter source
// under the counter table's process-wide lock.
//
// The extension buffers live inside this object and the library holds their addresses through the
// parameter record, so the object must not move while a stream is set up.
//
// Failure: HRESULTs. EncodeFrame answers S_OK, the library's more-data status -10 unchanged,
// kVrekUnitTooLarge (a unit larger than the caller's output capacity, nothing copied) or E_ABORT
// (nothing copied; also for a unit whose counter blocks cannot be had unused, and for every unit
// of a stream whose vector the counter table had no room for); the set-up
// operations answer E_FAIL and leave what they opened for
// Shutdown. Every step is logged under the file name "Vrek_Encode".

#include "dispatcher/VrkApi.h"
#include "encoder/CipherCounterSource.h"
#include "encoder/FrameAllocatorD3D9.h"
#include "encoder/FrameAllocatorDX11.h"

#include <windows.h>

#include <cstdint>

// EncodeFrame's answer for an access unit larger than the output capacity
// (HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)): the unit is dropped and the session goes on.
// The library took the unit as delivered, so the caller asks for a key frame next.
const HRESULT kVrekUnitTooLarge = static_cast<HRESULT>(0x8007007AL);

class VRKVideoSession;
class VRKVideoENCODE;
class KVFrameAllocatorLink;
struct ID3D11Texture2D;
struct ID3D11Buffer;

class CVrek_Encode {
public:
    // Room in m_extBufferList.
    static constexpr unsigned kExtBufferSlots = 9;
    // The implementation request of every session: hardware on any adapter, through Direct3D 11.
    static constexpr vrkIMPL kImplementationRequest = 0x304;
    // Wait for one encoded frame, in milliseconds.
    static constexpr uint32_t kSyncWaitMs = 5000;
    // Growths of the bitstream blocks within one EncodeFrame.
    static constexpr int kMaxBufferGrowths = 3;

    CVrek_Encode();
    ~CVrek_Encode();
    CVrek_Encode(const CVrek_Encode&) = delete;
    CVrek_Encode& operator=(const CVrek_Encode&) = delete;

    // --- Parameters and extension buffers ---------------------------------------------------
    // Rebuilds m_vrkVideoParam for a new stream. protect non-zero asks for stream encryption;
    // iv points to the stream's 8-byte initialisation vector.
    void SetDefaultParams(uint32_t protect, uint16_t rateControl, const uint8_t* iv);
    // Copies the 208 bytes of the record; the copy's ExtBuffers still points to m_extBufferList.
    void GetVideoParams(vrkVideoParam* out) const;
    // Applies the "vrk.*" registry overrides of "AVC_2.1" and logs the result.
    void ReadRegistryParams();
    // The adding helpers work on the caller's copy: they raise its NumExtBuffers and put the
    // buffer into m_extBufferList at the old count.
    void SetMaxFrameSize(vrkVideoParam* param, uint32_t maxFrameSize);
    void AddVideoSignalInfo(vrkVideoParam* param);
    void SetIntraRefresh(vrkVideoParam* param, uint32_t cycle, uint32_t qpDelta, uint32_t maxFrameSize);
    // Switches a running Baseline stream to Constrained Baseline; S_OK or E_FAIL.
    HRESULT SetConstrainedBaseline(int16_t profile);
    // Stores the version code (16, 13, 11; 0 with no library); returns 0.
    int GetVersion(uint32_t* out) const;
    // From now on this encoder takes its cipher counters from `owner`'s source (the black-frame
    // encoder from the main one's), so that the two never use a counter block twice. Call before
    // SetDefaultParams; `owner` must outlive this encoder's streams.
    void ShareCipherCounters(CVrek_Encode& owner) { m_counters = owner.m_counters; }
    // The counter the next encoder start or restart begins at: past every counter block the
    // process's units used under the stream's vector, and at the counter set when that lies further
    // on. With `iv`: the same for a stream that would start now under that vector (8 bytes).
    uint64_t GetNextCipherCounter() const;
    uint64_t GetNextCipherCounter(const uint8_t* iv) const;
    // The counter the next encoder start or restart is to begin at; one below the blocks already
    // used leaves the next start past them.
    void SetCipherCounter(uint64_t value);

    // --- Session and frames -----------------------------------------------------------------
    HRESULT DetectVersion();
    HRESULT StartVREKSession(uint32_t d3dVersion);
    // graphicsContext: the immediate ID3D11DeviceContext (11) or the IDirect3DDeviceManager9 (9);
    // graphicsDevice: the ID3D11Device (11) or the IDirect3DDevice9 (9). The surface arguments are
    // used on the Direct3D 11 path only. param is not read: the record in effect is the one that
    // InitBuffers took.
    HRESULT StartEncoder(vrkVideoParam* param, void* graphicsContext, void* graphicsDevice, uint32_t d3dVersion,
                         ID3D11Texture2D* const* textures, ID3D11Texture2D* const* stagingTextures,
                         uint32_t textureCount, ID3D11Buffer* const* p8Surfaces, uint32_t p8Count);
    // Takes the caller's record, allocates the bitstream blocks of bufferBytes each and sets the
    // frame size (rounded up to 16 for the coded size, exact for the crop).
    HRESULT InitBuffers(const vrkVideoParam* param, uint32_t width, uint32_t height, uint32_t bufferBytes,
                        uint32_t adaptiveBitrate);
    // Encodes one surface (memId: a KVFrameMidDX11 address on Direct3D 11, the IDirect3DSurface9 on
    // Direct3D 9) into out, which must hold MaxLength bytes. encodeTime in units of 100 us,
    // copyTime in us; cipherCounter receives the unit's counter (big-endian bytes) when encrypted;
    // isKey may be null. When the library answers that the bitstream block is too small, the
    // blocks grow to the size it asks for and the surface is encoded again.
    HRESULT EncodeFrame(vrkMemId memId, uint8_t* out, uint32_t* outLength, int32_t forceKey, uint32_t* encodeTime,
                        uint32_t* copyTime, uint64_t* cipherCounter, uint32_t* isKey, uint32_t frameNumber);
    // Mode 0 closes and deletes the encoder and the session; any other mode (a device reset) leaves
    // them to the next start or the destructor, which keep them open (DeviceResetSessions); any
    // mode frees the blocks. Returns 0.
    int Shutdown(int32_t mode);
    // The room of the caller's output buffer in bytes: EncodeFrame refuses (kVrekUnitTooLarge,
    // nothing copied) a unit larger than that. 0, the default, leaves the bitstream block as the
    // bound.
    void SetOutputCapacity(uint32_t bytes) { m_outputCapacity = bytes; }
    HRESULT ChangeBitrate(uint32_t maxKbps, uint32_t targetKbps);
    HRESULT ChangeFrameRate(uint32_t fps, uint32_t integerRate, bool longGop);

    // --- Observers (state that callers and tests may read) -----------------------------------
    bool HasSession() const { return m_pSession != nullptr; }
    bool HasEncoder() const { return m_pEncoder != nullptr; }
    bool IsProtected() const { return m_bProtected != 0; }
    bool IsPlugfest() const { return m_bPlugfest; }
    // The starting counter of this encoder's last encrypted unit.
    uint64_t LastCipherCounter() const { return m_lastCipherCounter; }
    const vrkBitstream& Bitstream() const { return m_bitstream; }
    const vrkEncryptedData& EncryptedData() const { return m_encryptedData; }
    const vrkExtZernParams& ZernParams() const { return m_extZern; }
    KVFrameAllocatorDX11& AllocatorDX11() { return m_allocDX11; }
    KVFrameAllocatorD3D9& AllocatorD3D9() { return m_allocD3D9; }
    // The "CDOP" buffer, which the output pin edits directly (CAVLC, RecoveryPointSEI).
    vrkExtCodecOptions& CodecOptions() { return m_extCodecOptions; }

    // The time conversions of EncodeFrame: counts of the performance counter to units of 100
    // microseconds (truncated), and to seconds.
    static uint32_t CountsTo100us(int64_t counts, int64_t frequency);
    static double CountsToSeconds(int64_t counts, int64_t frequency);
    // The "Plugfest" sequence-parameter-set patch on one plain access unit.
    static void PatchSpsForPlugfest(uint8_t* data, uint32_t length, uint16_t profile, uint16_t level);

private:
    // Puts buffer into m_extBufferList at param's count and raises the count.
    void AppendExtBuffer(vrkVideoParam* param, vrkExtBuffer* buffer);
    void FreeHeaderBlocks();
    // After a "buffer too small" answer: grows the bitstream blocks that are smaller than the
    // size the library now asks for. False when none is smaller or one cannot be grown.
    bool GrowBitstreamBlocks();
    // Sets the "ZNOP" counter for a re-initialised encoder (bitrate and frame-rate changes) to the
    // next unused counter and answers it.
    uint64_t AdvanceRestartCounter();
    // Encodes one surface and waits for its unit: S_OK with the unit in the blocks, the library's
    // more-data status -10, or E_ABORT (logged).
    HRESULT EncodeAndSync(vrkEncodeCtrl* control, vrkFrameSurface* surface);
    // The counter blocks an encrypted unit of `length` bytes takes: its own blocks, rounded up to
    // whole counter increments, as the library advances its counter.
    uint64_t CounterWindow(uint32_t length) const;
    // Closes and initialises the library's encoder again at the next unused counter; false when
    // the library refuses.
    bool RestartAtUnusedCounter();
    // Closes and deletes the encoder, the session and their allocator link, whichever are held.
    void CloseLibraryObjects();
    // Lets go of the library objects before a new session or at destruction: after a device reset
    // they are kept open (DeviceResetSessions), otherwise closed.
    void LetGoOfLibraryObjects();

    VRKVideoSession* m_pSession;
    VRKVideoENCODE* m_pEncoder;
    KVFrameAllocatorLink* m_pAllocatorLink;  // the record the session holds; owned, with the session
    int64_t m_qpcFrequency;
    bool m_bPlugfest;
    uint32_t m_apiVersion;
    vrkBitstream m_bitstream;
    vrkSyncPoint m_syncPoint;
    vrkVideoParam m_vrkVideoParam;
    vrkExtKavuBuffer m_extKavu;
    vrkExtZernParams m_extZern;
    vrkExtCodecOptions m_extCodecOptions;
    vrkExtDriverParams m_extDriverParams;
    vrkExtCodecOptions2 m_extCodecOptions2;
    vrkExtHeaderBuffers m_extHeaders;
    vrkExtSignalInfo m_extSignalInfo;
    vrkExtBuffer* m_extBufferList[kExtBufferSlots];
    vrkEncryptedData m_encryptedData;
    uint32_t m_bProtected;
    uint8_t m_streamIV[8];
    int32_t m_shutdownMode;
    uint32_t m_bAdaptiveBitrate;
    uint64_t m_lastCipherCounter;
    KVCipherCounterSource m_ownCounters;
    KVCipherCounterSource* m_counters;  // m_ownCounters, or the source shared with another encoder
    uint64_t m_nextUnitCounter;         // where the library session's next unit will start
    uint8_t* m_pSps;
    uint8_t* m_pPps;
    KVFrameAllocatorD3D9 m_allocD3D9;
    KVFrameAllocatorDX11 m_allocDX11;
    void* m_pGraphicsContext;
    void* m_pGraphicsDevice;
    uint32_t m_outputCapacity = 0;
};
