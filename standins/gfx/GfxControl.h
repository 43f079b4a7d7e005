// Control API of the graphics stand-in (kvgfx.dll): what tests call to configure the stand-in
// runtime and driver, inject faults and read what the product did. Never called by the product.
//
// Every function may be called from any thread; the state lives in kvgfx.dll (one per process)
// under one lock. KvGfx_Reset() returns everything to the defaults listed in README.md; call it
// at the start of each test case.
//
// Faults: KvGfx_SetFault(fault, value, skip, count) arms a fault point. The next `skip` calls
// that reach the point pass untouched, then `count` calls (-1: every call from then on) are hit;
// a hit uses `value` as documented per fault (an HRESULT to answer, a count, a byte...). After
// its last hit the fault disarms itself. KvGfx_ClearFault disarms one, KvGfx_Reset all.
#pragma once
#include <stdint.h>

#ifdef KVGFX_BUILDING_CORE
#define KVGFX_API __declspec(dllexport)
#else
#define KVGFX_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The maker's PCI vendor identifier that the stand-in's adapter reports (the product's default
// setting), the device identifier, and those of the foreign adapter.
#define KVGFX_MAKER_VENDOR_ID   0xF15Cu
#define KVGFX_MAKER_DEVICE_ID   0x0A11u
#define KVGFX_FOREIGN_VENDOR_ID 0xF00Du
#define KVGFX_FOREIGN_DEVICE_ID 0x0001u

typedef enum KvGfxAdapterList {
    KVGFX_ADAPTERS_MAKER = 0,          // one adapter of the maker (default)
    KVGFX_ADAPTERS_FOREIGN_FIRST = 1,  // a foreign adapter, then the maker's
    KVGFX_ADAPTERS_FOREIGN_ONLY = 2,   // only a foreign adapter
    KVGFX_ADAPTERS_NONE = 3            // no adapter at all
} KvGfxAdapterList;

typedef enum KvGfxDesktopMode {
    KVGFX_DESKTOP_MOVING = 0,  // the documented formula of (seed, width, height, compose count)
    KVGFX_DESKTOP_STATIC = 1,  // the formula with compose count 0 on every compose
    KVGFX_DESKTOP_IMAGE = 2    // the BGRA image handed to KvGfx_SetDesktopImage
} KvGfxDesktopMode;

typedef enum KvGfxFault {
    // DXGI and Direct3D 11 creation. value: the HRESULT answered (0 takes E_FAIL).
    KVGFX_FAULT_CREATE_FACTORY = 1,        // CreateDXGIFactory / CreateDXGIFactory1 fail
    KVGFX_FAULT_CREATE_DEVICE = 2,         // D3D11CreateDevice fails
    KVGFX_FAULT_NULL_DEVICE = 3,           // D3D11CreateDevice answers S_OK with no device
    KVGFX_FAULT_NO_MULTITHREAD = 4,        // QueryInterface for ID3D10Multithread: E_NOINTERFACE
    KVGFX_FAULT_NO_VIDEO_DEVICE = 5,       // QueryInterface for ID3D11VideoDevice: E_NOINTERFACE
    KVGFX_FAULT_NO_PROFILES = 6,           // GetVideoDecoderProfileCount answers 0
    KVGFX_FAULT_NO_COMPOSE_PROFILE = 7,    // the compose GUID is not among the profiles
    KVGFX_FAULT_NO_DECODER_CONFIG = 8,     // GetVideoDecoderConfigCount answers 0
    KVGFX_FAULT_FORMAT_CHECK_FAIL = 9,     // CheckVideoDecoderFormat fails with value
    KVGFX_FAULT_FORMAT_NOT_AVAILABLE = 10, // CheckVideoDecoderFormat: S_OK, not supported
    KVGFX_FAULT_CREATE_DECODER = 11,       // CreateVideoDecoder fails with value
    KVGFX_FAULT_CREATION_DESC_BYTE = 12,   // GetCreationParameters: byte `value` of the
                                           // description comes back changed (xor 0x01)
    KVGFX_FAULT_CREATION_CONFIG_BYTE = 13, // likewise for byte `value` of the configuration
    KVGFX_FAULT_CREATE_TEXTURE = 14,       // CreateTexture2D fails with value (skip = N-1
                                           // makes the Nth creation fail)
    KVGFX_FAULT_CREATE_BUFFER = 15,        // CreateBuffer fails with value
    KVGFX_FAULT_MAP = 16,                  // ID3D11DeviceContext::Map fails with value
    KVGFX_FAULT_MAP_STILL_DRAWING = 17,    // Map with D3D11_MAP_FLAG_DO_NOT_WAIT answers
                                           // DXGI_ERROR_WAS_STILL_DRAWING (count = K times)
    KVGFX_FAULT_CREATE_VIDEO_VIEW = 18,    // CreateVideoDecoderOutputView fails with value

    // Direct3D 9Ex and DXVA2 set-up steps. value: the HRESULT answered (0 takes E_FAIL).
    KVGFX_FAULT_D3D9_CREATE = 30,          // Direct3DCreate9Ex
    KVGFX_FAULT_D3D9_CREATE_DEVICE = 31,   // IDirect3D9(Ex)::CreateDevice(Ex)
    KVGFX_FAULT_DXVA2_CREATE_MANAGER = 32, // DXVA2CreateDirect3DDeviceManager9
    KVGFX_FAULT_DXVA2_RESET_DEVICE = 33,   // IDirect3DDeviceManager9::ResetDevice
    KVGFX_FAULT_DXVA2_CREATE_SERVICE = 34, // DXVA2CreateVideoService and GetVideoService
    KVGFX_FAULT_DXVA2_GET_GUIDS = 35,      // GetDecoderDeviceGuids
    KVGFX_FAULT_DXVA2_GET_RENDER_TARGETS = 36, // GetDecoderRenderTargets
    KVGFX_FAULT_DXVA2_CREATE_SURFACE = 37, // IDirectXVideoAccelerationService::CreateSurface
    KVGFX_FAULT_DXVA2_GET_CONFIGS = 38,    // GetDecoderConfigurations
    KVGFX_FAULT_DXVA2_CREATE_DECODER = 39, // IDirectXVideoDecoderService::CreateVideoDecoder
    KVGFX_FAULT_D3D9_CREATE_SURFACE = 40,  // CreateRenderTarget / CreateOffscreenPlainSurface
    KVGFX_FAULT_D3D9_LOCK = 41,            // IDirect3DSurface9::LockRect
    KVGFX_FAULT_D3D9_NOT_RESET = 42,       // TestCooperativeLevel answers
                                           // D3DERR_DEVICENOTRESET (value unused)
    KVGFX_FAULT_D3D9_BACK_BUFFER = 43,     // GetBackBuffer fails
    KVGFX_FAULT_NO_AUX_GUID = 44,          // GetDecoderDeviceGuids omits the auxiliary GUID
    KVGFX_FAULT_AUX_CONFIG_COUNT = 45,     // GetDecoderConfigurations answers `value` configs

    // The driver's compose service, both transports.
    KVGFX_FAULT_NO_COMPOSE_ACCEL = 60,     // codes 1/2 do not list the compose GUID
    KVGFX_FAULT_COMPOSE_CAPS = 61,         // code 7 answers the u32 `value` (bits 0-15 the
                                           // largest width, 16-31 the largest height)
    KVGFX_FAULT_RESULT_WORD_0x103 = 62,    // code 0x103 leaves `value` in the result word
    KVGFX_FAULT_PROTECTED_BYTE = 63,       // code 0x104 writes `value` (a byte) at offset 4
    KVGFX_FAULT_COMPOSE_STATUS = 64,       // code 0x104 writes `value` (u32) at offset 8
    KVGFX_FAULT_EXECUTE_RAISES = 65,       // the auxiliary decoder's Execute raises the
                                           // structured exception `value` (0 takes
                                           // EXCEPTION_ACCESS_VIOLATION) instead of answering
    KVGFX_FAULT_BEGIN_FRAME = 66,          // DecoderBeginFrame / BeginFrame fail with value
    KVGFX_FAULT_END_FRAME = 67,            // DecoderEndFrame / EndFrame fail with value
    KVGFX_FAULT_SKIP_WRITE_0x100 = 68,     // code 0x100 answers S_OK without writing the counts
    KVGFX_FAULT_COUNTS_0x100 = 69,         // code 0x100 writes the u32 `value` as both counts
    KVGFX_FAULT_OVERWRITE_0x101 = 70,      // code 0x101 fills the arrays, then writes the byte
                                           // `value` over all 24 bytes of its record

    // A driver function fails with `value` (0 takes E_FAIL) before it does anything:
    // KVGFX_FAULT_FUNCTION(code) for the auxiliary codes 1-9 and compose codes 0x100-0x104.
    KVGFX_FAULT_FUNCTION_BASE = 0x10000
} KvGfxFault;
#define KVGFX_FAULT_FUNCTION(code) ((KvGfxFault)(KVGFX_FAULT_FUNCTION_BASE + (code)))

typedef enum KvGfxCounter {
    KVGFX_COUNT_LIVE_OBJECTS = 0,     // COM objects of the stand-in alive now
    KVGFX_COUNT_FACTORIES = 1,        // DXGI factories created
    KVGFX_COUNT_D3D11_DEVICES = 2,    // Direct3D 11 devices created
    KVGFX_COUNT_TEXTURES = 3,         // textures created
    KVGFX_COUNT_BUFFERS = 4,          // buffers created
    KVGFX_COUNT_MAPS = 5,             // successful Map calls
    KVGFX_COUNT_D3D9_DEVICES = 6,     // Direct3D 9 devices created
    KVGFX_COUNT_D3D9_SURFACES = 7,    // Direct3D 9 surfaces created (all kinds)
    KVGFX_COUNT_DECODERS = 8,         // video decoders created (both transports)
    KVGFX_COUNT_COMPOSES = 9,         // successful 0x104 composes: the compose count
    KVGFX_COUNT_SERVICES_RUNNING = 10,// compose services created by code 8 and not destroyed
    KVGFX_COUNT_LAST_CREATE_WIDTH = 11,  // create parameters last read by code 8
    KVGFX_COUNT_LAST_CREATE_HEIGHT = 12,
    KVGFX_COUNT_LAST_CREATE_FORMAT = 13,
    KVGFX_COUNT_PRESENTS = 14,        // IDirect3DDevice9::Present calls
    KVGFX_COUNT_FLUSHES = 15,         // ID3D11DeviceContext::Flush calls
    KVGFX_COUNT_LAST_FORMATS_SIZE0 = 16, // the two byte sizes of the last 0x101 record received
    KVGFX_COUNT_LAST_FORMATS_SIZE1 = 17
} KvGfxCounter;

KVGFX_API void KvGfx_Reset(void);
KVGFX_API void KvGfx_SetFault(KvGfxFault fault, int64_t value, int32_t skip, int32_t count);
KVGFX_API void KvGfx_ClearFault(KvGfxFault fault);
KVGFX_API int64_t KvGfx_GetCounter(KvGfxCounter counter);
// Calls of one driver function code so far (1-9, 0x100-0x104), failed ones included.
KVGFX_API int64_t KvGfx_GetFunctionCalls(uint32_t code);

// A hold keeps one caller inside a driver function, so that a test can act while a set-up is
// half done. KvGfx_HoldFunction arms it for the next call of `code` (1-9, 0x100-0x104): that call
// is recorded and counted, then waits, before it does anything, until KvGfx_ReleaseHold (or
// KvGfx_Reset, or `maxMs`); the hold then disarms, and later calls pass. KvGfx_WaitHeld answers
// 1 once a call is waiting (or was, since the hold was armed), 0 when none came within `ms`.
// One hold at a time; arming again replaces one not yet reached.
KVGFX_API void KvGfx_HoldFunction(uint32_t code, uint32_t maxMs);
KVGFX_API int KvGfx_WaitHeld(uint32_t ms);
KVGFX_API void KvGfx_ReleaseHold(void);

// Time the calling thread has spent inside the stand-in's entry points (exported functions and
// the COM methods it implements; nested calls counted once): in performance-counter ticks, in
// units of the clock installed with KvGfx_SetEntryClock (0 without one), and the number of those
// outermost entries. Any pointer may be null.
typedef int64_t (*KvGfxEntryClock)(void);
KVGFX_API void KvGfx_GetThreadEntryTime(int64_t* ticks, int64_t* clockUnits, int64_t* entries);
// Installs a clock read at every outermost entry and exit (null removes it); KvGfx_Reset keeps it.
KVGFX_API void KvGfx_SetEntryClock(KvGfxEntryClock clock);

KVGFX_API void KvGfx_SetAdapters(KvGfxAdapterList list);
// Row pitches are the row's byte width rounded up to a multiple of `alignment` (a power of two
// from 1 to 4096; default 256). Applies to resources created afterwards.
KVGFX_API int KvGfx_SetPitchAlignment(uint32_t alignment);

KVGFX_API void KvGfx_SetDesktopMode(KvGfxDesktopMode mode);
KVGFX_API void KvGfx_SetDesktopSeed(uint32_t seed);
// Copies a BGRA image (rows of `stride` bytes, top row first) and selects KVGFX_DESKTOP_IMAGE.
// Returns 0, or -1 for a null image or a stride below width x 4.
KVGFX_API int KvGfx_SetDesktopImage(const uint8_t* bgra, uint32_t width, uint32_t height,
                                    uint32_t stride);

// What the driver received in its last call of one function code, before it wrote anything:
// which buffers came, their sizes and their first bytes. `calls` counts the calls of the code
// (0: none since the last reset). Refused calls are recorded too.
typedef struct KvGfxDriverCall {
    uint32_t calls;
    uint32_t inputSize;
    uint32_t outputSize;
    uint8_t hasInput;          // 1 when the input pointer was not null
    uint8_t hasOutput;         // 1 when the output pointer was not null
    uint8_t sameBuffer;        // 1 when input and output were the same address
    uint8_t unused;
    uint8_t input[32];         // the first min(size, 32) bytes of each buffer as received
    uint8_t output[32];
    uint8_t createParams[16];  // code 8: the create parameters read through the block's address
} KvGfxDriverCall;
// 0 and the record, or -1 (and a zeroed record) when the code was not called.
KVGFX_API int KvGfx_GetLastDriverCall(uint32_t code, KvGfxDriverCall* out);

// The last IDirect3D9(Ex)::CreateDevice(Ex) call as received, refused ones included.
typedef struct KvGfxD3D9Device {
    uint32_t calls;               // creation calls since the last reset
    uint32_t adapter;
    uint32_t deviceType;          // D3DDEVTYPE
    uint32_t behaviourFlags;      // D3DCREATE_*
    uint64_t focusWindow;
    uint8_t presentParameters[64];  // the D3DPRESENT_PARAMETERS, byte for byte
} KvGfxD3D9Device;
// 0 and the record, or -1 when no device creation was asked for.
KVGFX_API int KvGfx_GetLastD3D9Device(KvGfxD3D9Device* out);
// Record-fuzz mode of the compose service: `percent` of the compose calls 0x100-0x104 (0 turns
// the mode off) are served, then get random bytes in their output record (for 0x101 also in the
// two arrays, within the caller's sizes) and a random result; `seed` makes the run replayable.
// KvGfx_GetRecordFuzzHits counts the calls so changed since the mode was set.
KVGFX_API void KvGfx_SetRecordFuzz(uint64_t seed, uint32_t percent);
KVGFX_API uint64_t KvGfx_GetRecordFuzzHits(void);

#ifdef __cplusplus
}
#endif
