#pragma once
// The compose interface: the plain functions through which the output pin drives screen capture.
//
// InitCompose fixes the transport by the Direct3D version it is given: 11 selects the Direct3D 11
// compose device (the driver's compose service through a video-decoder extension), any other value
// the Direct3D 9 path. For every frame the pin calls GetFrameEncodedData, which composes the
// desktop into a surface, writes trace events, posts the per-frame notifications (Direct3D 11
// path) and hands the surface to the encoder. The layer also hands the encoder the device,
// context and surfaces it must use, answers whether the composed content is protected, and keeps
// the target bitrate for its trace records and notifications.
//
// All state is process-wide: one compose set-up per process at a time. Threads: the pin sets
// composition up and tears it down through ComposeOwnership (ComposeOwnership.h), which calls
// InitCompose and UninitCompose under its process-wide lock for the one owner; the owner calls
// SurfaceIsEncrypted, the per-frame functions and the getters (negotiation, then its streaming
// thread), never at once with its own set-up. No lock is taken here.
//
// Failure: HRESULTs. A failed compose gives E_FAIL (Direct3D 11); a change of the protected state
// between the caller's last frame and this one gives S_FALSE without encoding; an encoder failure
// (including its more-data status -10) is returned unchanged.
//
// The Direct3D 9 path runs the hardware video processor over the driver's auxiliary compose
// device on the process-wide Direct3D 9 manager. Its set-up is retried once after a reset of that
// graphics context; its per-frame calls first check the device (a ready processor and a back
// buffer), can encode a black frame instead of composing, and lock the composed surface (the
// synchronisation point with the GPU) unless "DisableComposeSurfaceLock" is set, drawing the
// "OSDFrameCounterBits" frame counter into it. A failed compose returns the processor's result
// (E_UNEXPECTED before initialisation, E_FAIL from the compose service). It posts no notifications.

#include <windows.h>

#include <cstdint>

class CVrek_Encode;
struct ID3D11Texture2D;
struct ID3D11Buffer;

HRESULT InitCompose(uint32_t dxVersion, uint32_t width, uint32_t height);
HRESULT UninitCompose();

// One frame: compose, then encode into `output`. Times: composeTime and encodeTime in units of
// 100 microseconds, copyTime in microseconds. *encrypted is in/out (required): the protected state
// that the caller last saw, then this frame's. composeStatus and composeStartSeconds are written
// on the Direct3D 9 path only; blackFrame is ignored on the Direct3D 11 path.
HRESULT GetFrameEncodedData(uint8_t* output, uint32_t osdValue, uint32_t blackFrame, uint32_t* encodedSize,
                            CVrek_Encode* encoder, uint32_t* composeTime, uint32_t* encodeTime, uint32_t* copyTime,
                            uint64_t* cipherCounter, uint32_t* encrypted, uint32_t* composeStatus,
                            double* composeStartSeconds, double* composeEndSeconds, uint32_t forceKeyFrame,
                            uint32_t* isKeyFrame, uint32_t frameNumber);

// Composes once and reports whether the content is protected; nothing is encoded.
HRESULT SurfaceIsEncrypted(uint32_t* encrypted);

// Direct3D 9 path only: copies byteCount bytes of a raw composed frame (at most what the surface
// holds). E_FAIL on the Direct3D 11 path and whenever the frame could not be composed or its
// surface read, with nothing copied: a failed call leaves no frame in the destination.
// *bytesWritten (when given) receives the bytes copied.
HRESULT GetFrameData(uint8_t* destination, uint32_t byteCount, uint32_t* composeMs, uint32_t* copyMs,
                     uint32_t* encrypted, uint32_t* composeStatus, uint32_t* bytesWritten = nullptr);

HRESULT SetTargetBitrate(uint32_t kbps);

// Mode 11: the ID3D11Device and immediate ID3D11DeviceContext of the compose device; other modes:
// the Direct3D 9 device and device manager. Null when the path's object does not exist.
void* GetComposeDevice();
void* GetComposeContext();

// The compose device's surfaces (no references added); E_FAIL on the Direct3D 9 path.
HRESULT GetComposeSurfaces(ID3D11Texture2D** targets, ID3D11Texture2D** staging, const uint32_t* capacity,
                           ID3D11Buffer** p8, const uint32_t* p8Capacity);

// Synthetic frames (streaming thread). GetFrameEncodedDataFromBitmap reads a 32-bit bottom-up
// bitmap file of exactly width x height pixels into the video processor's output surface (NV12)
// and encodes it with `encoder` (Direct3D 9 path). A missing, unreadable, malformed or
// mismatching file gives a black picture and no failure; a failed device check, a frame size of 0
// or larger than the output surface, or a failed buffer allocation gives E_FAIL (or the device
// check's result), otherwise the encoder's result. Out arguments as for GetFrameEncodedData.
HRESULT GetFrameEncodedDataFromBitmap(uint8_t* output, const wchar_t* path, uint32_t width, uint32_t height,
                                      uint32_t* encodedSize, CVrek_Encode* encoder, uint32_t* composeTime,
                                      uint32_t* encodeTime, uint32_t* copyTime, uint64_t* cipherCounter,
                                      uint32_t forceKeyFrame, uint32_t* isKeyFrame, uint32_t frameNumber);

// The black encoder's Direct3D 11 surfaces on the compose device: 8 NV12 decoder textures, 8 NV12
// staging textures and 8 CPU-readable buffers (the caller's arrays hold 8 entries each; no
// references are added for the caller). Texture 0 holds a black frame. Fails with E_FAIL without
// a Direct3D 11 compose device; after any failure the caller calls ReleaseSurfacesBlack.
HRESULT GetSurfacesBlack(ID3D11Texture2D** textures, ID3D11Texture2D** staging, ID3D11Buffer** p8, uint32_t height,
                         uint32_t width);
// Releases and forgets the black surfaces; safe to call at any time. Always S_OK.
HRESULT ReleaseSurfacesBlack();
// Encodes the black frame (texture 0 of GetSurfacesBlack) with the black encoder.
HRESULT GetFrameEncodedBlackData(uint8_t* output, uint32_t* encodedSize, CVrek_Encode* encoder, uint32_t* encodeTime,
                                 uint32_t* copyTime, uint64_t* cipherCounter, uint32_t forceKeyFrame,
                                 uint32_t* isKeyFrame, uint32_t frameNumber);
