// End to end through the dispatcher and the stand-in library on the graphics stand-in's
// Direct3D 11 device, as the product drives it: the frame allocator and the device are handed
// over, the input frame is a texture the library resolves with GetHDL and reads through a
// staging copy of its own. The streams and the input frames are left in the test folder for the
// independent decoder (check_stream.sh: ffprobe and ffmpeg on the host).

#include "LibraryTestSupport.h"

#include "Desktop.h"
#include "GfxControl.h"

#include <d3d11.h>
#include <d3d9.h>
#include <dxva2api.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

using namespace vrktest;

namespace {

// The application's frame allocator, as far as the library needs it on Direct3D 11: memory ids
// that resolve to textures through GetHDL, and CPU access through Lock and Unlock to the frames
// the library asked for with the CPU read and write bits (staging textures here). The input
// frames are decoder targets that cannot be locked, so a library that read the input through
// Lock instead of its own staging copy would fail.
class TestAllocator {
 public:
  struct Mid {
    ID3D11Texture2D* texture;
    bool cpu;  // made for a request with the CPU bits: Lock maps it
  };

  explicit TestAllocator(ID3D11Device* device) : m_device(device) {
    device->GetImmediateContext(&m_context);
    record.pthis = this;
    record.Alloc = [](void* p, vrkFrameAllocRequest* rq, vrkFrameAllocResponse* rs) {
      return static_cast<TestAllocator*>(p)->Alloc(rq, rs);
    };
    record.Lock = [](void* p, vrkMemId mid, vrkFrameData* data) -> VRKStatus {
      return static_cast<TestAllocator*>(p)->Lock(static_cast<Mid*>(mid), data);
    };
    record.Unlock = [](void* p, vrkMemId mid, vrkFrameData*) -> VRKStatus {
      auto* self = static_cast<TestAllocator*>(p);
      if (mid && static_cast<Mid*>(mid)->cpu) self->m_context->Unmap(static_cast<Mid*>(mid)->texture, 0);
      return VRK_ERR_NONE;
    };
    record.GetHDL = [](void* p, vrkMemId mid, vrkHDL* handle) -> VRKStatus {
      auto* self = static_cast<TestAllocator*>(p);
      if (!handle || !mid) return VRK_ERR_INVALID_HANDLE;
      if (!self->Owns(mid)) ++self->inputHandles;
      auto* pair = reinterpret_cast<vrkHDLPair*>(handle);
      pair->first = static_cast<Mid*>(mid)->texture;
      pair->second = nullptr;
      return VRK_ERR_NONE;
    };
    record.Free = [](void* p, vrkFrameAllocResponse*) -> VRKStatus {
      ++static_cast<TestAllocator*>(p)->frees;
      return VRK_ERR_NONE;
    };
  }
  ~TestAllocator() {
    for (auto& m : m_frames) m.texture->Release();
    m_context->Release();
  }

  VRKStatus Alloc(vrkFrameAllocRequest* request, vrkFrameAllocResponse* response) {
    ++allocs;
    const bool cpu = (request->Type & (VRK_MEMTYPE_CPU_READ | VRK_MEMTYPE_CPU_WRITE)) != 0;
    D3D11_TEXTURE2D_DESC desc = {};
    desc.Width = request->Info.Width;
    desc.Height = request->Info.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = cpu ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
    desc.BindFlags = cpu ? 0 : D3D11_BIND_DECODER;
    desc.CPUAccessFlags = cpu ? D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE : 0;
    ID3D11Texture2D* texture = nullptr;
    if (FAILED(m_device->CreateTexture2D(&desc, nullptr, &texture))) return VRK_ERR_MEMORY_ALLOC;
    m_frames.push_back(Mid{texture, cpu});
    m_mids.push_back(&m_frames.back());
    response->mids = &m_mids.back();
    response->NumFrameActual = 1;
    return VRK_ERR_NONE;
  }

  VRKStatus Lock(Mid* mid, vrkFrameData* data) {
    if (!mid || !data) return VRK_ERR_INVALID_HANDLE;
    if (!mid->cpu) {
      ++inputLocks;
      return VRK_ERR_LOCK_MEMORY;
    }
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    if (FAILED(m_context->Map(mid->texture, 0, D3D11_MAP_READ_WRITE, 0, &mapped))) return VRK_ERR_LOCK_MEMORY;
    D3D11_TEXTURE2D_DESC desc = {};
    mid->texture->GetDesc(&desc);
    ++cpuLocks;
    data->Y = static_cast<uint8_t*>(mapped.pData);
    data->UV = data->Y + size_t(desc.Height) * mapped.RowPitch;
    data->V = data->UV + 1;
    data->Pitch = uint16_t(mapped.RowPitch);
    return VRK_ERR_NONE;
  }

  bool Owns(vrkMemId mid) const { return std::find(m_mids.begin(), m_mids.end(), mid) != m_mids.end(); }

  vrkFrameAllocator record = {};
  int inputLocks = 0, cpuLocks = 0, inputHandles = 0, allocs = 0, frees = 0;

 private:
  ID3D11Device* m_device;
  ID3D11DeviceContext* m_context = nullptr;
  std::deque<Mid> m_frames = std::deque<Mid>();  // stable addresses: the memory ids point here
  std::vector<void*> m_mids = std::vector<void*>();
};

class LibraryStream : public ::testing::Test {
 protected:
  void SetUp() override {
    KvGfx_Reset();
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                nullptr, &context),
              S_OK);
    ASSERT_TRUE(device && context);
  }
  void TearDown() override {
    if (context) context->Release();
    if (device) device->Release();
  }

  ID3D11Texture2D* MakeFrameTexture(int width, int height) {
    D3D11_TEXTURE2D_DESC desc = {};
    desc.Width = UINT(width);
    desc.Height = UINT(height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_DECODER;
    ID3D11Texture2D* texture = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    return texture;
  }

  // Opens a session bound to the device and the allocator, and initialises its encoder.
  VRKSession* Start(TestAllocator& allocator, EncoderParams& p) {
    VRKSession* s = OpenSession();
    if (!s) return nullptr;
    EXPECT_EQ(VRKVideoCORE_SetFrameAllocator(s, &allocator.record), VRK_ERR_NONE);
    EXPECT_EQ(VRKVideoCORE_SetHandle(s, VRK_HANDLE_D3D11_DEVICE, device), VRK_ERR_NONE);
    vrkFrameAllocRequest request = {};
    EXPECT_EQ(VRKVideoENCODE_QueryIOSurf(s, &p.par, &request), VRK_ERR_NONE);
    EXPECT_EQ(VRKVideoENCODE_Init(s, &p.par), VRK_ERR_NONE);
    return s;
  }

  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
};

using kvtest::NalTypes;

constexpr int kFrames = 60;
constexpr int kForcedKey = 22;
constexpr int kRepeated = 40;  // identical to the frame before it

TEST_F(LibraryStream, DesktopThroughTheFrameAllocator) {
  const int w = 1280, h = 720;
  TestAllocator allocator(device);
  EncoderParams p(w, h, VRK_PROFILE_AVC_HIGH, 40);
  p.AddSignalInfo();
  VRKSession* s = Start(allocator, p);
  ASSERT_NE(s, nullptr);

  ID3D11Texture2D* texture = MakeFrameTexture(w, h);
  ASSERT_NE(texture, nullptr);
  TestAllocator::Mid mid{texture, false};
  vrkFrameSurface surface = {};
  surface.Info = p.par.vrk.FrameInfo;
  surface.Data.MemId = &mid;

  const std::string dir = ExeDirA();
  const std::string streamPath = dir + "\\stream_high.h264";
  const std::string inputPath = dir + "\\input_high.nv12";
  DeleteFileA(streamPath.c_str());
  DeleteFileA(inputPath.c_str());

  std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
  Output out(1500 * 1024);
  std::vector<size_t> sizes;
  std::string keys;
  for (int i = 0; i < kFrames; ++i) {
    const uint32_t composeCount = uint32_t(i == kRepeated ? i - 1 : i);
    kvgfx::RenderDesktopNV12(0, w, h, composeCount, nv12.data(), w);
    context->UpdateSubresource(texture, 0, nullptr, nv12.data(), w, 0);
    ASSERT_EQ(EncodeOne(s, &surface, &out.bs, i == kForcedKey), VRK_ERR_NONE) << "frame " << i;
    if (out.bs.FrameType & VRK_FRAMETYPE_I) keys += std::to_string(i) + "\n";
    const std::vector<uint8_t> au = out.TakePlain();
    const std::vector<int> nals = NalTypes(au);
    const bool idrSlice = std::find(nals.begin(), nals.end(), 5) != nals.end();
    EXPECT_EQ(idrSlice, (out.bs.FrameType & VRK_FRAMETYPE_I) != 0) << "key frames are IDR pictures, frame " << i;
    sizes.push_back(au.size());
    ASSERT_TRUE(WriteFileBytes(streamPath, au.data(), au.size(), true));
    ASSERT_TRUE(WriteFileBytes(inputPath, nv12.data(), nv12.size(), true));
  }
  ASSERT_TRUE(WriteFileBytes(dir + "\\keyframes_high.txt", keys.data(), keys.size()));

  EXPECT_EQ(keys, "0\n15\n22\n37\n52\n") << "GOP starts and the forced key frame, which starts a GOP";
  EXPECT_LT(sizes[kRepeated] * 50, sizes[37]) << "an unchanged frame costs under 2% of the preceding IDR";
  EXPECT_EQ(allocator.inputLocks, 0) << "the input is read through the library's own staging copy";
  EXPECT_EQ(allocator.inputHandles, 2 * kFrames) << "one GetHDL to read each input frame, one to find its pool";
  EXPECT_EQ(allocator.allocs, 2) << "the input frames handed over, and the reference frame";
  EXPECT_EQ(allocator.cpuLocks, 2 * 5) << "each IDR's reference written, then read back, through Lock";

  EXPECT_EQ(VRKVideoENCODE_Close(s), VRK_ERR_NONE);
  EXPECT_EQ(allocator.frees, allocator.allocs) << "what the library allocated it gives back";
  EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
  texture->Release();
}

// Main profile, level 3.1, a display size that is not a multiple of 16, bitrate-steered.
TEST_F(LibraryStream, CroppedMainProfileUnderBitrateControl) {
  const int w = 1366, h = 768, cw = 1376;
  TestAllocator allocator(device);
  EncoderParams p(w, h, VRK_PROFILE_AVC_MAIN, 31);
  p.par.vrk.RateControlMethod = VRK_RATECONTROL_CBR;
  p.par.vrk.TargetKbps = 4000;
  p.par.vrk.MaxKbps = 6000;
  VRKSession* s = Start(allocator, p);
  ASSERT_NE(s, nullptr);
  ID3D11Texture2D* texture = MakeFrameTexture(cw, h);
  ASSERT_NE(texture, nullptr);
  TestAllocator::Mid mid{texture, false};
  vrkFrameSurface surface = {};
  surface.Info = p.par.vrk.FrameInfo;
  surface.Data.MemId = &mid;

  const std::string streamPath = ExeDirA() + "\\stream_main.h264";
  DeleteFileA(streamPath.c_str());
  std::vector<uint8_t> nv12(size_t(cw) * h * 3 / 2);
  Output out(1500 * 1024);
  for (int i = 0; i < 5; ++i) {
    kvgfx::RenderDesktopNV12(7, cw, h, uint32_t(i), nv12.data(), cw);
    context->UpdateSubresource(texture, 0, nullptr, nv12.data(), cw, 0);
    ASSERT_EQ(EncodeOne(s, &surface, &out.bs), VRK_ERR_NONE) << "frame " << i;
    const std::vector<uint8_t> au = out.TakePlain();
    ASSERT_TRUE(WriteFileBytes(streamPath, au.data(), au.size(), true));
  }
  EXPECT_EQ(VRKVideoENCODE_Close(s), VRK_ERR_NONE);
  EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
  texture->Release();
}

// The same pictures through a Direct3D 11 texture, a Direct3D 9 surface and system memory give
// the same access units: the library reads every kind of input through its real pitch (the
// graphics stand-in pads a 320-pixel row to 512 bytes).
TEST_F(LibraryStream, EveryInputPathReadsTheSamePicture) {
  const int w = 320, h = 192;
  KvGfx_SetPitchAlignment(512);

  // Direct3D 9: device, device manager, and a decoder render target from its video service.
  IDirect3D9Ex* d3d9 = nullptr;
  ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d9), S_OK);
  D3DPRESENT_PARAMETERS pp = {};
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.BackBufferFormat = D3DFMT_UNKNOWN;
  IDirect3DDevice9Ex* device9 = nullptr;
  ASSERT_EQ(d3d9->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED,
                                 &pp, nullptr, &device9),
            S_OK);
  UINT token = 0;
  IDirect3DDeviceManager9* manager = nullptr;
  ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
  ASSERT_EQ(manager->ResetDevice(device9, token), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  IDirectXVideoDecoderService* service = nullptr;
  ASSERT_EQ(manager->GetVideoService(handle, __uuidof(IDirectXVideoDecoderService), reinterpret_cast<void**>(&service)),
            S_OK);
  IDirect3DSurface9* surface9 = nullptr;
  ASSERT_EQ(service->CreateSurface(w, h, 0, static_cast<D3DFORMAT>(VRK_FOURCC_NV12), D3DPOOL_DEFAULT, 0,
                                   DXVA2_VideoDecoderRenderTarget, &surface9, nullptr),
            S_OK);

  ID3D11Texture2D* texture = MakeFrameTexture(w, h);
  ASSERT_NE(texture, nullptr);

  // One session per input kind.
  EncoderParams p11(w, h), p9(w, h), pSys(w, h);
  TestAllocator alloc11(device);
  VRKSession* s11 = Start(alloc11, p11);
  TestAllocator alloc9(device);  // only GetHDL is used on this path: it hands out the surface
  VRKSession* s9 = OpenSession();
  ASSERT_TRUE(s11 && s9);
  EXPECT_EQ(VRKVideoCORE_SetFrameAllocator(s9, &alloc9.record), VRK_ERR_NONE);
  EXPECT_EQ(VRKVideoCORE_SetHandle(s9, VRK_HANDLE_D3D9_DEVICE_MANAGER, manager), VRK_ERR_NONE);
  p9.par.MemoryPattern = 0;  // no internal frames from the test allocator on this path
  EXPECT_EQ(VRKVideoENCODE_Init(s9, &p9.par), VRK_ERR_NONE);
  VRKSession* sSys = OpenSession();
  ASSERT_NE(sSys, nullptr);
  pSys.par.MemoryPattern = 0;
  EXPECT_EQ(VRKVideoENCODE_Init(sSys, &pSys.par), VRK_ERR_NONE);

  TestAllocator::Mid mid11{texture, false};
  TestAllocator::Mid mid9{reinterpret_cast<ID3D11Texture2D*>(surface9), false};  // GetHDL hands out the surface
  vrkFrameSurface in11 = {}, in9 = {};
  in11.Info = p11.par.vrk.FrameInfo;
  in11.Data.MemId = &mid11;
  in9.Info = p9.par.vrk.FrameInfo;
  in9.Data.MemId = &mid9;
  SystemFrame frame(w, h);
  vrkFrameSurface inSys = frame.Surface(pSys.par);

  Output o11(1 << 20), o9(1 << 20), oSys(1 << 20);
  std::vector<uint8_t> packed(size_t(w) * h * 3 / 2);
  for (int i = 0; i < 4; ++i) {
    frame.Fill(3 * i);
    for (int row = 0; row < h * 3 / 2; ++row) std::memcpy(&packed[size_t(row) * w], &frame.bytes[size_t(row) * frame.pitch], w);
    context->UpdateSubresource(texture, 0, nullptr, packed.data(), w, 0);
    D3DLOCKED_RECT locked = {};
    ASSERT_EQ(surface9->LockRect(&locked, nullptr, 0), S_OK);
    ASSERT_EQ(locked.Pitch, 512);
    for (int row = 0; row < h * 3 / 2; ++row)
      std::memcpy(static_cast<uint8_t*>(locked.pBits) + size_t(row) * locked.Pitch, &packed[size_t(row) * w], w);
    surface9->UnlockRect();

    ASSERT_EQ(EncodeOne(s11, &in11, &o11.bs), VRK_ERR_NONE);
    ASSERT_EQ(EncodeOne(s9, &in9, &o9.bs), VRK_ERR_NONE);
    ASSERT_EQ(EncodeOne(sSys, &inSys, &oSys.bs), VRK_ERR_NONE);
    const std::vector<uint8_t> reference = oSys.TakePlain();
    EXPECT_EQ(o11.TakePlain(), reference) << "Direct3D 11, frame " << i;
    EXPECT_EQ(o9.TakePlain(), reference) << "Direct3D 9, frame " << i;
  }
  EXPECT_EQ(alloc9.inputLocks, 0);

  for (VRKSession* s : {s11, s9, sSys}) {
    EXPECT_EQ(VRKVideoENCODE_Close(s), VRK_ERR_NONE);
    EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
  }
  texture->Release();
  surface9->Release();
  service->Release();
  manager->CloseDeviceHandle(handle);
  manager->Release();
  device9->Release();
  d3d9->Release();
}

// The handle given must be a Direct3D 11 device or a Direct3D 9 device manager.
TEST_F(LibraryStream, SetHandleChecksTheObject) {
  VRKSession* s = OpenSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(VRKVideoCORE_SetHandle(s, VRK_HANDLE_D3D9_DEVICE_MANAGER, device), VRK_ERR_INVALID_HANDLE);
  EXPECT_EQ(VRKVideoCORE_SetHandle(s, 7, device), VRK_ERR_UNSUPPORTED);
  EXPECT_EQ(VRKVideoCORE_SetHandle(s, VRK_HANDLE_D3D11_DEVICE, device), VRK_ERR_NONE);
  vrkHDL back = nullptr;
  EXPECT_EQ(VRKVideoCORE_GetHandle(s, VRK_HANDLE_D3D11_DEVICE, &back), VRK_ERR_NONE);
  EXPECT_EQ(back, static_cast<vrkHDL>(device));
  EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
}

}  // namespace
