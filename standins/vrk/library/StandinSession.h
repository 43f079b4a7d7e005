#pragma once
// The stand-in library's session (what its VRKInit hands out as vrkLibrarySession) and its one
// encoder. Several sessions may live at once, on one device or several (the output pin runs a
// main and a black-frame encoder); they share nothing but the process's settings.
//
// Threads: a session is used by one thread at a time (the caller serialises its calls, as the
// product's streaming thread does); it holds no lock.
//
// Failure: every operation returns a VRKStatus. Init/Reset: -2 null parameters or list entries,
// -3 a codec, picture structure or header id other than served, -14 handed-over headers of
// another profile, -15 unusable parameters (size, crop, an unknown, missized or repeated
// extension buffer, an option value out of range, protection without its buffer or key); Init
// also the application allocator's status, or -4 when its reference frame is too small, or -17
// when the decoder frames it keeps (SHARED_DECODER_FRAMES) changed.
// EncodeFrameAsync: -8 not initialised, -10 more input wanted, -5 the access unit does not fit
// (GetVideoParam then reports the BufferSizeInKB needed), -17 the reference frame read back
// through the allocator differs from what was written or a kept decoder frame changed, or the frame reader's or allocator's
// status.
// SyncOperation: the settings' fault status, or VRK_WRN_IN_EXECUTION after a forced time-out.

#include "dispatcher/VrkApi.h"

#include "FrameReader.h"
#include "ZernCipher.h"

#include "H264Encoder.h"

#include <cstdint>
#include <memory>
#include <vector>

struct ID3D11Device;
struct IDirect3DDeviceManager9;

namespace vrkstandin {

// The ENCODE component of one session.
class StandinEncoder {
 public:
  StandinEncoder() = default;

  static VRKStatus QueryIOSurf(const vrkVideoParam& par, vrkFrameAllocRequest& request);
  // The frames QueryIOSurf asks for.
  static void FillFrameRequest(const vrkVideoParam& par, vrkFrameAllocRequest& request);
  VRKStatus Init(const vrkVideoParam& par, const vrkFrameAllocator* allocator);
  VRKStatus Reset(const vrkVideoParam& par);
  VRKStatus Close(const vrkFrameAllocator* allocator);
  VRKStatus GetVideoParam(vrkVideoParam& par);
  VRKStatus EncodeFrameAsync(const vrkEncodeCtrl* ctrl, const vrkFrameSurface* surface, vrkBitstream* bs,
                             vrkSyncPoint* syncp, const vrkFrameAllocator* allocator, ID3D11Device* d3d11,
                             IDirect3DDeviceManager9* d3d9);
  VRKStatus SyncOperation(vrkSyncPoint syncp, uint32_t wait);
  bool Initialized() const { return m_initialized; }
  void SetRecord(uint32_t number) { m_record = number; }

 private:
  // Everything Init and Reset take from the parameters, checked.
  struct Settings {
    vrkVideoParam par = {};
    vrk::H264StreamConfig stream;
    bool protect = false;
    uint8_t iv[8] = {};
    uint64_t counter = 0;    // host order, the next access unit's first block
    uint32_t counterIncrement = 0;
    uint32_t maxFrameSize = 0;   // "CDO2"/"DDIP": the largest access unit, 0 for no cap
    uint32_t recoveryCycle = 0;  // frames between recovery-point SEIs, 0 for none
  };
  VRKStatus Parse(const vrkVideoParam& par, Settings& out) const;
  static bool SameStream(const vrk::H264StreamConfig& a, const vrk::H264StreamConfig& b);
  int NextQp(bool idr) const;
  VRKStatus AllocFrames(const vrkVideoParam& par, const vrkFrameAllocator& allocator);
  VRKStatus AllocDecoderFrames(const vrkVideoParam& par, const vrkFrameAllocator& allocator, uint16_t count);
  VRKStatus ReadDecoderFrames(const vrkFrameAllocator* allocator);
  void FreeFrames(const vrkFrameAllocator* allocator);
  VRKStatus WriteReference(const vrkFrameAllocator* allocator);
  VRKStatus CheckReference(const vrkFrameAllocator* allocator);
  VRKStatus CopyReference(const vrkFrameAllocator& allocator, bool write, bool& same);
  bool FromExternalPool(const vrkFrameSurface& surface, const vrkFrameAllocator* allocator) const;
  enum class PictureKind { kIdr, kIntra, kInter };
  PictureKind NextPicture(const vrkEncodeCtrl* ctrl) const;
  void EncodePicture(const vrk::H264Picture& picture, PictureKind kind, vrk::H264FrameInfo& info);
  // The settings LARGE_UNIT_AT and LARGE_UNIT_BYTES: the access unit of that picture grows to that
  // size with a filler-data NAL unit.
  void PadLargeUnit();

  struct Pending {
    bool active = false;
    vrkBitstream* bs = nullptr;
    std::vector<uint8_t> data;
    uint64_t counter = 0;
    uint16_t frameType = 0;
    uint64_t timeStamp = 0;
  };

  bool m_initialized = false;
  Settings m_settings;
  std::unique_ptr<vrk::H264Encoder> m_encoder;
  std::unique_ptr<vrk::H264RateControl> m_rateControl;
  ZernCipher m_cipher;
  FrameReader m_reader;
  std::vector<uint8_t> m_picture;
  std::vector<uint8_t> m_accessUnit;
  Pending m_pending;
  uint32_t m_frameInGop = 0;
  bool m_forceIdr = true;
  int64_t m_moreDataFrames = 0;
  uint64_t m_picturesSinceInit = 0;  // pictures encoded since Init, the one being encoded included
  uint32_t m_neededBytes = 0;  // smallest buffer the last -5 asked for
  uint32_t m_record = 0;            // this session's record (ReceivedRecords.h)
  uint32_t m_gopsSinceIdr = 0;      // GOP starts since the last IDR
  // The application allocator's frames: the reconstructed reference (internal, read and written
  // by the CPU through Lock/Unlock) and the input frames handed over (external).
  vrkFrameAllocResponse m_internalFrames = {};
  bool m_haveInternalFrames = false;
  vrkFrameAllocResponse m_externalFrames = {};
  bool m_haveExternalFrames = false;
  std::vector<void*> m_externalResources;  // what GetHDL gave for the external frames
  // With SHARED_DECODER_FRAMES: the second answer to the decoder frames asked for twice, and what
  // GetHDL gave for each of its frames when it was handed over.
  vrkFrameAllocResponse m_decoderFrames = {};
  bool m_haveDecoderFrames = false;
  std::vector<void*> m_decoderResources;
  bool m_referenceWritten = false;          // the internal frame holds the last IDR's picture
};

}  // namespace vrkstandin

// The library session itself.
struct vrkLibrarySession_ {
  static constexpr uint32_t kMagic = 0x4B525653;  // "SVRK"
  uint32_t magic = kMagic;
  vrkIMPL impl = 0;
  uint32_t record = 0;                        // number of this session's record (ReceivedRecords.h)
  VRKVersion version = {0, 0};
  vrkFrameAllocator allocator = {};
  bool hasAllocator = false;
  ID3D11Device* d3d11 = nullptr;              // referenced while held
  IDirect3DDeviceManager9* d3d9 = nullptr;    // referenced while held
  vrkLibrarySession_* parent = nullptr;       // set by JoinSession
  vrkstandin::StandinEncoder encoder;
  bool encoderNoted = false;                  // the records count the encoder as open

  ~vrkLibrarySession_();
  void ReleaseHandles();
  // Brings the records' open flag of the encoder in line with its state.
  void NoteEncoderState();
};

// Null and foreign pointers are not sessions.
inline bool IsSession(vrkLibrarySession s) { return s && s->magic == vrkLibrarySession_::kMagic; }
