/*
 * Brings one encoder input picture into a packed NV12 buffer of the coded size. Read chooses the
 * source: plane pointers win, otherwise the allocator turns the memory id into a handle for the
 * Direct3D 11 or Direct3D 9 path. Both Direct3D paths check the format and map the pixels, and all
 * three sources end in CopyNV12, which crops or pads. Only the staging texture is kept between
 * calls.
 */
#include "FrameReader.h"

#include <windows.h>
#include <d3d11.h>
#include <d3d9.h>

#include <algorithm>
#include <cstring>

namespace vrkstandin {

// A larger source is cropped at the right and bottom. A 5x3 source in an 8x4 picture gives copyW 4
// and copyH 3: luma columns 4..7 repeat column 3, luma row 3 repeats row 2, and the buffer holds 8
// * 4 * 3 / 2 = 48 bytes. Width and height are expected to be even.
void CopyNV12(const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch, int srcWidth, int srcHeight,
              int width, int height, std::vector<uint8_t>& nv12) {
  nv12.resize(size_t(width) * height * 3 / 2);
  // Rounded down to even because chroma is stored as two-byte U, V pairs; an odd last source
  // column is dropped.
  const int copyW = std::min(srcWidth, width) & ~1;
  const int copyH = std::min(srcHeight, height);
  if (copyW <= 0 || copyH <= 0) {
    // With no usable source the picture becomes mid grey with neutral chroma instead of keeping an
    // earlier frame's pixels.
    std::fill(nv12.begin(), nv12.end(), uint8_t(128));
    return;
  }
  for (int row = 0; row < height; ++row) {
    const uint8_t* src = y + size_t(std::min(row, copyH - 1)) * yPitch;
    uint8_t* dst = &nv12[size_t(row) * width];
    std::memcpy(dst, src, size_t(copyW));
    if (copyW < width) std::memset(dst + copyW, src[copyW - 1], size_t(width - copyW));
  }
  uint8_t* chroma = &nv12[size_t(width) * height];
  // Rounds up so that an odd height still uses its last chroma row: 3 luma rows have 2 chroma
  // rows.
  const int chromaRows = (copyH + 1) / 2;
  for (int row = 0; row < height / 2; ++row) {
    const uint8_t* src = uv + size_t(std::min(row, chromaRows - 1)) * uvPitch;
    uint8_t* dst = chroma + size_t(row) * width;
    std::memcpy(dst, src, size_t(copyW));
    // Repeats the last U, V pair as a pair; filling with one byte, as luma does, would mix the two
    // components.
    for (int x = copyW; x < width; x += 2) {
      dst[x] = src[copyW - 2];
      dst[x + 1] = src[copyW - 1];
    }
  }
}

bool FrameResourceSize(void* resource, uint32_t& width, uint32_t& height) {
  if (!resource) return false;
  IUnknown* object = static_cast<IUnknown*>(resource);
  ID3D11Texture2D* texture = nullptr;
  if (SUCCEEDED(object->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture))) && texture) {
    D3D11_TEXTURE2D_DESC desc = {};
    texture->GetDesc(&desc);
    texture->Release();
    width = desc.Width;
    height = desc.Height;
    return true;
  }
  IDirect3DSurface9* surface = nullptr;
  if (SUCCEEDED(object->QueryInterface(__uuidof(IDirect3DSurface9), reinterpret_cast<void**>(&surface))) && surface) {
    D3DSURFACE_DESC desc = {};
    // The sizes are written even when GetDesc fails, so callers must go by the return value.
    const bool ok = SUCCEEDED(surface->GetDesc(&desc));
    surface->Release();
    width = desc.Width;
    height = desc.Height;
    return ok;
  }
  return false;
}

FrameReader::~FrameReader() { Release(); }

void FrameReader::Release() {
  if (m_staging) m_staging->Release();
  m_staging = nullptr;
  m_stagingWidth = m_stagingHeight = 0;
  m_stagingDevice = nullptr;
}

VRKStatus FrameReader::Read(const vrkFrameSurface& surface, const vrkFrameAllocator* allocator, ID3D11Device* d3d11,
                            IDirect3DDeviceManager9* d3d9, int width, int height, std::vector<uint8_t>& nv12) {
  const vrkFrameData& data = surface.Data;
  if (data.Y) {
    // System memory: the planes are given directly.
    if (!data.UV || data.Pitch == 0) return VRK_ERR_NULL_PTR;
    // A surface that leaves its size at 0 is taken to have the coded size.
    const int srcW = surface.Info.Width ? surface.Info.Width : width;
    const int srcH = surface.Info.Height ? surface.Info.Height : height;
    CopyNV12(data.Y, data.Pitch, data.UV, data.Pitch, srcW, srcH, width, height, nv12);
    return VRK_ERR_NONE;
  }
  if (!data.MemId) return VRK_ERR_NULL_PTR;
  if (!allocator || !allocator->GetHDL) return VRK_ERR_NOT_INITIALIZED;

  // GetHDL is passed the address of a whole pair: first is the resource, second the subresource
  // index as a pointer-sized number. Starting from null makes an unwritten second mean subresource
  // 0.
  vrkHDLPair pair = {nullptr, nullptr};
  const VRKStatus status = allocator->GetHDL(allocator->pthis, data.MemId, reinterpret_cast<vrkHDL*>(&pair));
  if (status != VRK_ERR_NONE) return status;
  if (!pair.first) return VRK_ERR_INVALID_HANDLE;
  if (d3d11) return ReadD3D11(pair.first, reinterpret_cast<uintptr_t>(pair.second), d3d11, width, height, nv12);
  if (d3d9) return ReadD3D9(pair.first, width, height, nv12);
  return VRK_ERR_NOT_INITIALIZED;
}

VRKStatus FrameReader::ReadD3D11(void* resource, uintptr_t subresource, ID3D11Device* device, int width, int height,
                                 std::vector<uint8_t>& nv12) {
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(static_cast<IUnknown*>(resource)->QueryInterface(__uuidof(ID3D11Texture2D),
                                                              reinterpret_cast<void**>(&texture)))) {
    return VRK_ERR_INVALID_HANDLE;
  }
  D3D11_TEXTURE2D_DESC desc = {};
  texture->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_NV12) {
    texture->Release();
    return VRK_ERR_UNSUPPORTED;
  }
  // The staging texture is rebuilt only when the frame size or the device changes, since a copy
  // needs equal formats and textures of one device.
  if (!m_staging || m_stagingWidth != desc.Width || m_stagingHeight != desc.Height || m_stagingDevice != device) {
    Release();
    D3D11_TEXTURE2D_DESC sd = {};
    sd.Width = desc.Width;
    sd.Height = desc.Height;
    sd.MipLevels = 1;
    // One slice is enough even for a texture array: the copy below picks the source slice by its
    // subresource index and writes it to subresource 0.
    sd.ArraySize = 1;
    sd.Format = DXGI_FORMAT_NV12;
    sd.SampleDesc.Count = 1;
    sd.Usage = D3D11_USAGE_STAGING;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(device->CreateTexture2D(&sd, nullptr, &m_staging)) || !m_staging) {
      m_staging = nullptr;
      texture->Release();
      return VRK_ERR_MEMORY_ALLOC;
    }
    m_stagingWidth = desc.Width;
    m_stagingHeight = desc.Height;
    m_stagingDevice = device;
  }

  ID3D11DeviceContext* context = nullptr;
  device->GetImmediateContext(&context);
  if (!context) {
    texture->Release();
    return VRK_ERR_DEVICE_FAILED;
  }
  context->CopySubresourceRegion(m_staging, 0, 0, 0, 0, texture, UINT(subresource), nullptr);
  texture->Release();

  D3D11_MAPPED_SUBRESOURCE mapped = {};
  HRESULT hr;
  // Map reports WAS_STILL_DRAWING until the GPU has finished the copy; the loop asks again without
  // sleeping, and any other failure ends it.
  do {
    hr = context->Map(m_staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
  } while (hr == DXGI_ERROR_WAS_STILL_DRAWING);
  if (FAILED(hr) || !mapped.pData) {
    context->Release();
    return VRK_ERR_LOCK_MEMORY;
  }
  const uint8_t* y = static_cast<const uint8_t*>(mapped.pData);
  // Chroma follows all luma rows of the texture at the mapped pitch: 1080 rows of 2048 bytes put
  // it at offset 2211840.
  const uint8_t* uv = y + size_t(desc.Height) * mapped.RowPitch;
  CopyNV12(y, mapped.RowPitch, uv, mapped.RowPitch, int(desc.Width), int(desc.Height), width, height, nv12);
  // The texture must be unmapped before the next frame is copied into it.
  context->Unmap(m_staging, 0);
  context->Release();
  return VRK_ERR_NONE;
}

VRKStatus FrameReader::ReadD3D9(void* object, int width, int height, std::vector<uint8_t>& nv12) {
  IDirect3DSurface9* surface = nullptr;
  if (FAILED(static_cast<IUnknown*>(object)->QueryInterface(__uuidof(IDirect3DSurface9),
                                                            reinterpret_cast<void**>(&surface)))) {
    return VRK_ERR_INVALID_HANDLE;
  }
  D3DSURFACE_DESC desc = {};
  if (FAILED(surface->GetDesc(&desc))) {
    surface->Release();
    return VRK_ERR_LOCK_MEMORY;
  }
  if (desc.Format != static_cast<D3DFORMAT>(VRK_FOURCC_NV12)) {
    surface->Release();
    return VRK_ERR_UNSUPPORTED;
  }
  D3DLOCKED_RECT locked = {};
  // The null rectangle locks the whole surface, so both planes can be reached from pBits; each
  // exit after this must unlock it.
  if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY)) || !locked.pBits) {
    surface->Release();
    return VRK_ERR_LOCK_MEMORY;
  }
  const uint8_t* y = static_cast<const uint8_t*>(locked.pBits);
  const uint8_t* uv = y + size_t(desc.Height) * size_t(locked.Pitch);
  CopyNV12(y, size_t(locked.Pitch), uv, size_t(locked.Pitch), int(desc.Width), int(desc.Height), width, height, nv12);
  surface->UnlockRect();
  surface->Release();
  return VRK_ERR_NONE;
}

}  // namespace vrkstandin
