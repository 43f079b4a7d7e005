#pragma once
// Reads the encoder's input picture as the hardware library would: a system-memory surface
// through its plane pointers; a Direct3D 11 frame by resolving the memory id with the
// application allocator's GetHDL and copying the texture into a staging texture of our own on
// the device handed to SetHandle, then mapping it; a Direct3D 9 frame by locking the surface.
// NV12 is read through the real row pitch and stored packed (pitch = coded width), with the
// edge repeated when the source is smaller than the coded size.
//
// One reader per encoder session, used on the thread that calls EncodeFrameAsync; no lock.
// Failure: a VRKStatus (-2 nothing to read, -3 a format other than NV12, -6 no handle or memory
// id, -7 the surface cannot be mapped, -8 no allocator or device), or the allocator's own status.

#include "dispatcher/VrkApi.h"

#include <cstdint>
#include <vector>

struct ID3D11Device;
struct ID3D11Texture2D;
struct IDirect3DDeviceManager9;

namespace vrkstandin {

class FrameReader {
 public:
  FrameReader() = default;
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The picture is width x height luma, then width x height/2 interleaved chroma.
  VRKStatus Read(const vrkFrameSurface& surface, const vrkFrameAllocator* allocator, ID3D11Device* d3d11,
                 IDirect3DDeviceManager9* d3d9, int width, int height, std::vector<uint8_t>& nv12);

  void Release();

 private:
  VRKStatus ReadD3D11(void* resource, uintptr_t subresource, ID3D11Device* device, int width, int height,
                      std::vector<uint8_t>& nv12);
  VRKStatus ReadD3D9(void* surface, int width, int height, std::vector<uint8_t>& nv12);

  ID3D11Texture2D* m_staging = nullptr;
  uint32_t m_stagingWidth = 0;
  uint32_t m_stagingHeight = 0;
  ID3D11Device* m_stagingDevice = nullptr;  // the device m_staging belongs to; no reference
};

// The size of a frame resource the application's allocator handed over (a Direct3D 11 texture or
// a Direct3D 9 surface); false for anything else.
bool FrameResourceSize(void* resource, uint32_t& width, uint32_t& height);

// Copies an NV12 picture of srcWidth x srcHeight (planes with their pitches) into the packed
// width x height buffer, repeating the last column and row where the source is smaller.
void CopyNV12(const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch, int srcWidth, int srcHeight,
              int width, int height, std::vector<uint8_t>& nv12);

}  // namespace vrkstandin
