// The ENCODE component of the stand-in library: parameter checks, the H.264 encoder per session,
// rate control, stream protection and the one pending asynchronous result.

#include "StandinSession.h"

#include "ReceivedRecords.h"
#include "StandinSettings.h"

#include "H264Sei.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace vrkstandin {

namespace {

uint64_t ByteSwap64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((v >> (8 * i)) & 0xFF) << (56 - 8 * i);
  return r;
}

const vrkExtBuffer* FindExt(const vrkVideoParam& par, uint32_t id) {
  if (!par.ExtBuffers) return nullptr;
  for (uint16_t i = 0; i < par.NumExtBuffers; ++i) {
    const vrkExtBuffer* b = par.ExtBuffers[i];
    if (b && b->BufferId == id) return b;
  }
  return nullptr;
}

constexpr int kDefaultQp = 26;

// The extension list as the library takes it: every entry present, an id it knows, exactly that
// buffer's size, no id twice.
VRKStatus CheckExtList(const vrkVideoParam& par) {
  if (par.NumExtBuffers == 0) return VRK_ERR_NONE;
  if (!par.ExtBuffers) return VRK_ERR_NULL_PTR;
  uint32_t seen = 0;
  for (uint16_t i = 0; i < par.NumExtBuffers; ++i) {
    const vrkExtBuffer* b = par.ExtBuffers[i];
    if (!b) return VRK_ERR_NULL_PTR;
    const int slot = ExtSlotOf(b->BufferId);
    if (slot < 0 || b->BufferSz != ExtSizeOf(slot) || (seen & (1u << slot))) return VRK_ERR_INVALID_VIDEO_PARAM;
    seen |= 1u << slot;
  }
  return VRK_ERR_NONE;
}

bool TriState(uint16_t v) { return v == VRK_CODINGOPTION_UNKNOWN || v == VRK_CODINGOPTION_ON || v == VRK_CODINGOPTION_OFF; }

// The options of the coding-option buffers and the SPS handed over in "COSP" that shape the
// stream; the buffers' other fields are only recorded.
VRKStatus ParseOptions(const vrkVideoParam& par, vrk::H264StreamConfig& s, uint32_t& maxFrameSize,
                       uint32_t& recoveryCycle) {
  const auto* cdop = reinterpret_cast<const vrkExtCodecOptions*>(FindExt(par, VRK_EXTBUFF_CODING_OPTION));
  const auto* cdo2 = reinterpret_cast<const vrkExtCodecOptions2*>(FindExt(par, VRK_EXTBUFF_CODING_OPTION2));
  const auto* ddip = reinterpret_cast<const vrkExtDriverParams*>(FindExt(par, VRK_EXTBUFF_DRIVER_PARAMS));
  const auto* cosp = reinterpret_cast<const vrkExtHeaderBuffers*>(FindExt(par, VRK_EXTBUFF_HEADER_BUFFERS));
  if (cdop && (!TriState(cdop->CAVLC) || !TriState(cdop->RecoveryPointSEI))) return VRK_ERR_INVALID_VIDEO_PARAM;
  if (cdo2 && (cdo2->IntraRefreshType > 1 || (cdo2->IntraRefreshType == 1 && cdo2->IntraRefreshCycle == 0))) {
    return VRK_ERR_INVALID_VIDEO_PARAM;
  }
  maxFrameSize = cdo2 && cdo2->MaxFrameSize ? cdo2->MaxFrameSize : ddip ? ddip->MaxFrameSize : 0;
  recoveryCycle = 0;
  if (cdop && cdop->RecoveryPointSEI == VRK_CODINGOPTION_ON && cdo2 && cdo2->IntraRefreshType == 1) {
    recoveryCycle = cdo2->IntraRefreshCycle;
  }
  if (cosp) {
    // The application's SPS: this library writes only id 0, and takes the constraint flags and
    // the level from it. Start code, NAL header, profile_idc, constraint byte, level_idc.
    if (cosp->SPSId != 0 || cosp->PPSId != 0) return VRK_ERR_UNSUPPORTED;
    const uint8_t* sps = cosp->SPSBuffer;
    if (!sps || cosp->SPSBufSize < 8) return VRK_ERR_NULL_PTR;
    if (sps[0] != 0 || sps[1] != 0 || sps[2] != 0 || sps[3] != 1 || (sps[4] & 0x1F) != 7) {
      return VRK_ERR_INVALID_VIDEO_PARAM;
    }
    if (sps[5] != s.profileIdc) return VRK_ERR_INCOMPATIBLE_VIDEO_PARAM;
    s.constraintFlags = sps[6];
    s.levelIdc = sps[7];
  }
  return VRK_ERR_NONE;
}

}  // namespace

VRKStatus StandinEncoder::QueryIOSurf(const vrkVideoParam& par, vrkFrameAllocRequest& request) {
  const int64_t fault = SettingInt("QUERYIOSURF_STATUS", 0);
  if (fault < 0) return VRKStatus(fault);
  if (par.vrk.CodecFourCC != VRK_CODEC_AVC) return VRK_ERR_UNSUPPORTED;
  const VRKStatus list = CheckExtList(par);
  if (list != VRK_ERR_NONE) return list;
  FillFrameRequest(par, request);
  return VRK_ERR_NONE;
}

void StandinEncoder::FillFrameRequest(const vrkVideoParam& par, vrkFrameAllocRequest& request) {
  std::memset(&request, 0, sizeof(request));
  request.Info = par.vrk.FrameInfo;
  request.Type = VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_ENCODE |
                 (par.MemoryPattern == 1 ? VRK_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET : VRK_MEMTYPE_SYSTEM_MEMORY);
  request.NumFrameMin = 1;
  request.NumFrameSuggested = uint16_t(1 + (par.PipelineDepth ? par.PipelineDepth : 1));
}

VRKStatus StandinEncoder::Parse(const vrkVideoParam& par, Settings& out) const {
  const vrkCodecInfo& c = par.vrk;
  const vrkFrameInfo& fi = c.FrameInfo;
  if (c.CodecFourCC != VRK_CODEC_AVC) return VRK_ERR_UNSUPPORTED;
  if (fi.FourCC != VRK_FOURCC_NV12) return VRK_ERR_UNSUPPORTED;
  const VRKStatus list = CheckExtList(par);
  if (list != VRK_ERR_NONE) return list;
  // Progressive 4:2:0 only (0 takes the default); target usages 1 (quality) to 7 (speed).
  if (fi.PictureStructure > 1 || fi.ChromaSampling > 1) return VRK_ERR_UNSUPPORTED;
  if (c.TargetUsage > 7) return VRK_ERR_INVALID_VIDEO_PARAM;
  if (c.NumSlice > fi.Height / 16) return VRK_ERR_INVALID_VIDEO_PARAM;
  if (fi.Width == 0 || fi.Height == 0 || fi.Width % 16 || fi.Height % 16) return VRK_ERR_INVALID_VIDEO_PARAM;
  const int cropW = fi.CropW ? fi.CropW : fi.Width;
  const int cropH = fi.CropH ? fi.CropH : fi.Height;
  if (cropW > fi.Width || cropH > fi.Height) return VRK_ERR_INVALID_VIDEO_PARAM;

  out.par = par;
  out.par.ExtBuffers = nullptr;
  out.par.NumExtBuffers = 0;
  vrk::H264StreamConfig& s = out.stream;
  s = vrk::H264StreamConfig();
  s.width = fi.Width;
  s.height = fi.Height;
  // 4:2:0 cropping works in pairs of samples: an odd picture size keeps one extra column/row.
  s.cropRight = (fi.Width - cropW) & ~1;
  s.cropBottom = (fi.Height - cropH) & ~1;
  s.profileIdc = c.CodecProfile ? int(c.CodecProfile) : int(VRK_PROFILE_AVC_HIGH);
  s.levelIdc = c.CodecLevel ? c.CodecLevel : 40;
  // The NAL header of the sequence and picture parameter sets: nal_ref_idc 3 unless the test
  // asks for another (a library that writes 1 there, 27 42 ... for a Baseline SPS).
  s.headerNalRefIdc = int(SettingInt("SPS_NAL_REF_IDC", 3));
  if (fi.FrameRateExtN && fi.FrameRateExtD && fi.FrameRateExtN <= 0x7FFFFFFF && fi.FrameRateExtD <= 0x7FFFFFFF) {
    s.fpsNum = int(fi.FrameRateExtN);
    s.fpsDen = int(fi.FrameRateExtD);
  }
  if (auto* vsin = reinterpret_cast<const vrkExtSignalInfo*>(FindExt(par, VRK_EXTBUFF_SIGNAL_INFO))) {
    if (vsin->Header.BufferSz < sizeof(vrkExtSignalInfo)) return VRK_ERR_INVALID_VIDEO_PARAM;
    s.videoSignalType = true;
    s.videoFormat = vsin->VideoFormat;
    s.fullRange = vsin->VideoFullRange != 0;
    s.colourDescription = vsin->ColourDescriptionPresent != 0;
    s.colourPrimaries = vsin->ColourPrimaries;
    s.transfer = vsin->TransferCharacteristics;
    s.matrix = vsin->MatrixCoefficients;
  }
  const VRKStatus options = ParseOptions(par, s, out.maxFrameSize, out.recoveryCycle);
  if (options != VRK_ERR_NONE) return options;
  if (!vrk::H264ConfigProblem(s).empty()) return VRK_ERR_INVALID_VIDEO_PARAM;

  out.protect = par.ProtectionMode == VRK_PROTECTION_ZERN;
  if (out.protect) {
    auto* znop = reinterpret_cast<const vrkExtZernParams*>(FindExt(par, VRK_EXTBUFF_ZERN_PARAMS));
    if (!znop || znop->Header.BufferSz < sizeof(vrkExtZernParams)) return VRK_ERR_INVALID_VIDEO_PARAM;
    if (znop->CipherMode != VRK_CIPHER_AES128_CTR) return VRK_ERR_UNSUPPORTED;
    // A zero increment would give every access unit the same key stream.
    if (znop->CounterIncrement == 0) return VRK_ERR_INVALID_VIDEO_PARAM;
    std::memcpy(out.iv, &znop->CipherCounter.IV, 8);
    out.counter = ByteSwap64(znop->CipherCounter.Count);
    out.counterIncrement = znop->CounterIncrement;
  } else if (par.ProtectionMode != VRK_PROTECTION_NONE) {
    return VRK_ERR_UNSUPPORTED;
  }
  return VRK_ERR_NONE;
}

bool StandinEncoder::SameStream(const vrk::H264StreamConfig& a, const vrk::H264StreamConfig& b) {
  return a.width == b.width && a.height == b.height && a.cropRight == b.cropRight && a.cropBottom == b.cropBottom &&
         a.profileIdc == b.profileIdc && a.levelIdc == b.levelIdc && a.videoSignalType == b.videoSignalType &&
         a.videoFormat == b.videoFormat && a.fullRange == b.fullRange && a.colourDescription == b.colourDescription &&
         a.colourPrimaries == b.colourPrimaries && a.transfer == b.transfer && a.matrix == b.matrix &&
         a.fpsNum == b.fpsNum && a.fpsDen == b.fpsDen && a.constraintFlags == b.constraintFlags &&
         a.headerNalRefIdc == b.headerNalRefIdc;
}

VRKStatus StandinEncoder::Init(const vrkVideoParam& par, const vrkFrameAllocator* allocator) {
  if (m_initialized) return VRK_ERR_UNDEFINED_BEHAVIOR;
  Settings settings;
  VRKStatus status = Parse(par, settings);
  if (status != VRK_ERR_NONE) return status;

  if (settings.protect) {
    std::string keyText;
    uint8_t key[16];
    if (!ReadSetting("AES_KEY", keyText) || !ParseKeyHex(keyText.c_str(), key)) return VRK_ERR_INVALID_VIDEO_PARAM;
    const bool keyed = m_cipher.SetKey(key);
    SecureZeroMemory(key, sizeof(key));
    if (!keyed) return VRK_ERR_DEVICE_FAILED;
  }

  try {
    m_encoder.reset(new vrk::H264Encoder(settings.stream));
  } catch (const std::invalid_argument&) {
    return VRK_ERR_INVALID_VIDEO_PARAM;
  } catch (const std::bad_alloc&) {
    return VRK_ERR_MEMORY_ALLOC;
  }

  if (allocator && allocator->Alloc && par.MemoryPattern == 1) {
    status = AllocFrames(par, *allocator);
    if (status != VRK_ERR_NONE) {
      m_encoder.reset();
      return status;
    }
  }

  m_settings = settings;
  m_rateControl.reset();
  if (settings.par.vrk.RateControlMethod != VRK_RATECONTROL_CQP) {
    const int kbps = settings.par.vrk.TargetKbps ? settings.par.vrk.TargetKbps : 4000;
    const int fpsN = settings.stream.fpsNum > 0 ? settings.stream.fpsNum : 30;
    const int fpsD = settings.stream.fpsDen > 0 ? settings.stream.fpsDen : 1;
    m_rateControl.reset(new vrk::H264RateControl(kbps, fpsN, fpsD));
  }
  m_frameInGop = 0;
  m_gopsSinceIdr = 0;
  m_forceIdr = true;
  m_neededBytes = 0;
  m_pending = Pending();
  m_moreDataFrames = SettingInt("MORE_DATA_FRAMES", 0);
  m_picturesSinceInit = 0;
  m_initialized = true;

  const int64_t fault = SettingInt("ENCODE_INIT_STATUS", 0);
  if (fault < 0) {
    Close(allocator);
    return VRKStatus(fault);
  }
  return VRKStatus(fault);
}

VRKStatus StandinEncoder::Reset(const vrkVideoParam& par) {
  if (!m_initialized) return VRK_ERR_NOT_INITIALIZED;
  Settings settings;
  const VRKStatus status = Parse(par, settings);
  if (status != VRK_ERR_NONE) return status;
  if (settings.protect) {
    if (!m_cipher.HasKey()) return VRK_ERR_INVALID_VIDEO_PARAM;
    // The running counter continues unless the stream's vector changed.
    if (m_settings.protect && std::memcmp(settings.iv, m_settings.iv, 8) == 0) settings.counter = m_settings.counter;
  }
  if (!SameStream(settings.stream, m_settings.stream)) {
    try {
      m_encoder.reset(new vrk::H264Encoder(settings.stream));
    } catch (const std::exception&) {
      return VRK_ERR_INVALID_VIDEO_PARAM;
    }
    m_forceIdr = true;
    m_frameInGop = 0;
    m_gopsSinceIdr = 0;
    m_referenceWritten = false;  // the reference frame holds the old stream's picture
  }
  m_rateControl.reset();
  if (settings.par.vrk.RateControlMethod != VRK_RATECONTROL_CQP) {
    const int kbps = settings.par.vrk.TargetKbps ? settings.par.vrk.TargetKbps : 4000;
    const int fpsN = settings.stream.fpsNum > 0 ? settings.stream.fpsNum : 30;
    const int fpsD = settings.stream.fpsDen > 0 ? settings.stream.fpsDen : 1;
    m_rateControl.reset(new vrk::H264RateControl(kbps, fpsN, fpsD));
  }
  m_settings = settings;
  return VRK_ERR_NONE;
}

VRKStatus StandinEncoder::Close(const vrkFrameAllocator* allocator) {
  if (!m_initialized) return VRK_ERR_NOT_INITIALIZED;
  FreeFrames(allocator);
  m_encoder.reset();
  m_rateControl.reset();
  m_reader.Release();
  m_pending = Pending();
  m_initialized = false;
  return VRK_ERR_NONE;
}

// A hardware encoder takes the frames it encodes from, and keeps its reconstructed reference
// in, frames of the application's allocator: it asks for the input frames the application
// hands over (external) and for one reference frame that its CPU path reads and writes
// (internal), and gives both back at Close.
VRKStatus StandinEncoder::AllocFrames(const vrkVideoParam& par, const vrkFrameAllocator& allocator) {
  vrkFrameAllocRequest request;
  FillFrameRequest(par, request);
  request.Type = VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_ENCODE | VRK_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
  std::memset(&m_externalFrames, 0, sizeof(m_externalFrames));
  VRKStatus status = allocator.Alloc(allocator.pthis, &request, &m_externalFrames);
  Update(m_record, [&](VrkStandinReceived& r) {
    ++r.externalAllocs;
    r.lastExternalType = request.Type;
  });
  if (status != VRK_ERR_NONE) return status;
  m_haveExternalFrames = true;
  if (m_externalFrames.NumFrameActual < request.NumFrameMin || !m_externalFrames.mids) {
    FreeFrames(&allocator);
    return VRK_ERR_MEMORY_ALLOC;
  }
  m_externalResources.clear();
  for (uint16_t i = 0; i < m_externalFrames.NumFrameActual; ++i) {
    vrkHDLPair pair = {nullptr, nullptr};
    if (m_externalFrames.mids[i] &&
        allocator.GetHDL(allocator.pthis, m_externalFrames.mids[i], reinterpret_cast<vrkHDL*>(&pair)) == VRK_ERR_NONE &&
        pair.first) {
      m_externalResources.push_back(pair.first);
    }
  }

  request.Type = VRK_MEMTYPE_INTERNAL_FRAME | VRK_MEMTYPE_FROM_ENCODE | VRK_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET |
                 VRK_MEMTYPE_CPU_READ | VRK_MEMTYPE_CPU_WRITE;
  request.NumFrameMin = 1;
  request.NumFrameSuggested = 1;
  std::memset(&m_internalFrames, 0, sizeof(m_internalFrames));
  status = allocator.Alloc(allocator.pthis, &request, &m_internalFrames);
  Update(m_record, [&](VrkStandinReceived& r) {
    ++r.internalAllocs;
    r.lastInternalType = request.Type;
  });
  if (status != VRK_ERR_NONE) {
    FreeFrames(&allocator);
    return status;
  }
  m_haveInternalFrames = true;
  // The reference frame must hold the whole coded picture.
  vrkHDLPair reference = {nullptr, nullptr};
  uint32_t width = 0, height = 0;
  if (m_internalFrames.NumFrameActual < 1 || !m_internalFrames.mids || !m_internalFrames.mids[0] ||
      allocator.GetHDL(allocator.pthis, m_internalFrames.mids[0], reinterpret_cast<vrkHDL*>(&reference)) !=
          VRK_ERR_NONE ||
      !FrameResourceSize(reference.first, width, height) || width < par.vrk.FrameInfo.Width ||
      height < par.vrk.FrameInfo.Height) {
    FreeFrames(&allocator);
    return VRK_ERR_MEMORY_ALLOC;
  }
  m_referenceWritten = false;

  const int64_t decoderFrames = SettingInt("SHARED_DECODER_FRAMES", 0);
  if (decoderFrames > 0) {
    status = AllocDecoderFrames(par, allocator, uint16_t(std::min<int64_t>(decoderFrames, 16)));
    if (status != VRK_ERR_NONE) {
      FreeFrames(&allocator);
      return status;
    }
  }
  return VRK_ERR_NONE;
}

// A library whose decoder component probes its frames asks for the same external decoder frames
// twice, gives the first answer back at once and works with the second: the frames of the second
// answer must stay as they were handed over.
VRKStatus StandinEncoder::AllocDecoderFrames(const vrkVideoParam& par, const vrkFrameAllocator& allocator,
                                             uint16_t count) {
  vrkFrameAllocRequest request = {};
  request.Info = par.vrk.FrameInfo;
  request.NumFrameMin = count;
  request.NumFrameSuggested = count;
  const uint16_t type = VRK_MEMTYPE_EXTERNAL_FRAME | VRK_MEMTYPE_FROM_DECODE | VRK_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
  vrkFrameAllocResponse probe = {};
  request.Type = type;
  VRKStatus status = allocator.Alloc(allocator.pthis, &request, &probe);
  Update(m_record, [](VrkStandinReceived& r) { ++r.decoderAllocs; });
  if (status != VRK_ERR_NONE) return status;
  std::memset(&m_decoderFrames, 0, sizeof(m_decoderFrames));
  request.Type = type;
  status = allocator.Alloc(allocator.pthis, &request, &m_decoderFrames);
  Update(m_record, [](VrkStandinReceived& r) { ++r.decoderAllocs; });
  if (status == VRK_ERR_NONE) {
    m_haveDecoderFrames = true;
    if (m_decoderFrames.NumFrameActual < count || !m_decoderFrames.mids) status = VRK_ERR_MEMORY_ALLOC;
  }
  m_decoderResources.clear();
  for (uint16_t i = 0; status == VRK_ERR_NONE && i < m_decoderFrames.NumFrameActual; ++i) {
    vrkHDLPair pair = {nullptr, nullptr};
    allocator.GetHDL(allocator.pthis, m_decoderFrames.mids[i], reinterpret_cast<vrkHDL*>(&pair));
    m_decoderResources.push_back(pair.first);
  }
  allocator.Free(allocator.pthis, &probe);
  Update(m_record, [](VrkStandinReceived& r) { ++r.frees; });
  if (status != VRK_ERR_NONE) return status;
  return ReadDecoderFrames(&allocator);
}

// Every frame of the kept decoder answer still names the resource it was handed over with, and
// one with a resource locks.
VRKStatus StandinEncoder::ReadDecoderFrames(const vrkFrameAllocator* allocator) {
  if (!m_haveDecoderFrames || !allocator) return VRK_ERR_NONE;
  uint32_t read = 0;
  uint32_t changed = 0;
  for (uint16_t i = 0; i < m_decoderFrames.NumFrameActual && i < m_decoderResources.size(); ++i) {
    vrkHDLPair pair = {nullptr, nullptr};
    const vrkMemId mid = m_decoderFrames.mids[i];
    bool same = allocator->GetHDL(allocator->pthis, mid, reinterpret_cast<vrkHDL*>(&pair)) == VRK_ERR_NONE &&
                pair.first == m_decoderResources[i];
    if (same && pair.first) {
      vrkFrameData data = {};
      same = allocator->Lock(allocator->pthis, mid, &data) == VRK_ERR_NONE && data.Y;
      allocator->Unlock(allocator->pthis, mid, &data);
    }
    ++(same ? read : changed);
  }
  Update(m_record, [&](VrkStandinReceived& r) {
    r.decoderFrameReads += read;
    r.decoderFrameMismatches += changed;
  });
  return changed == 0 ? VRK_ERR_NONE : VRK_ERR_DEVICE_FAILED;
}

void StandinEncoder::FreeFrames(const vrkFrameAllocator* allocator) {
  for (vrkFrameAllocResponse* frames : {&m_internalFrames, &m_externalFrames, &m_decoderFrames}) {
    bool& held = frames == &m_internalFrames   ? m_haveInternalFrames
                 : frames == &m_externalFrames ? m_haveExternalFrames
                                               : m_haveDecoderFrames;
    if (held && allocator && allocator->Free) {
      allocator->Free(allocator->pthis, frames);
      Update(m_record, [](VrkStandinReceived& r) { ++r.frees; });
    }
    held = false;
    std::memset(frames, 0, sizeof(*frames));
  }
  m_externalResources.clear();
  m_decoderResources.clear();
  m_referenceWritten = false;
}

namespace {

// Locks a frame of the application's allocator for the CPU, with the planes an NV12 frame of
// width x height needs; unlocks again when they are not there.
VRKStatus LockNV12(const vrkFrameAllocator& allocator, vrkMemId mid, int width, vrkFrameData& data) {
  std::memset(&data, 0, sizeof(data));
  const VRKStatus status = allocator.Lock(allocator.pthis, mid, &data);
  if (status != VRK_ERR_NONE) return status;
  if (!data.Y || !data.UV || data.Pitch < width) {
    allocator.Unlock(allocator.pthis, mid, &data);
    return VRK_ERR_LOCK_MEMORY;
  }
  return VRK_ERR_NONE;
}

}  // namespace

// The reconstruction of an IDR goes into the reference frame through the CPU ...
VRKStatus StandinEncoder::WriteReference(const vrkFrameAllocator* allocator) {
  if (!m_haveInternalFrames || !allocator) return VRK_ERR_NONE;
  bool same = true;
  const VRKStatus status = CopyReference(*allocator, true, same);
  if (status != VRK_ERR_NONE) return status;
  m_referenceWritten = true;
  return VRK_ERR_NONE;
}

// ... and is read back before the next picture refers to it. A frame that does not hold what
// was written would corrupt every picture predicted from it: the picture fails instead.
VRKStatus StandinEncoder::CheckReference(const vrkFrameAllocator* allocator) {
  if (!m_referenceWritten || !allocator) return VRK_ERR_NONE;
  m_referenceWritten = false;
  bool same = true;
  const VRKStatus status = CopyReference(*allocator, false, same);
  if (status != VRK_ERR_NONE) return status;
  return same ? VRK_ERR_NONE : VRK_ERR_DEVICE_FAILED;
}

// Locks the reference frame and writes the reconstruction into it (write) or compares it with
// the reconstruction (`same`: whether every row matches; a mismatch is recorded).
VRKStatus StandinEncoder::CopyReference(const vrkFrameAllocator& allocator, bool write, bool& same) {
  const vrkMemId mid = m_internalFrames.mids[0];
  const int width = m_settings.stream.width;
  const int height = m_settings.stream.height;
  vrkFrameData data;
  const VRKStatus status = LockNV12(allocator, mid, width, data);
  if (status != VRK_ERR_NONE) return status;
  uint8_t* const frame[2] = {data.Y, data.UV};
  const uint8_t* const recon[2] = {m_encoder->ReconLuma().data(), m_encoder->ReconChroma().data()};
  const int rows[2] = {height, height / 2};
  same = true;
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; same && row < rows[plane]; ++row) {
      uint8_t* const inFrame = frame[plane] + size_t(row) * data.Pitch;
      const uint8_t* const inRecon = recon[plane] + size_t(row) * width;
      if (write) {
        std::memcpy(inFrame, inRecon, width);
      } else {
        same = std::memcmp(inFrame, inRecon, width) == 0;
      }
    }
  }
  allocator.Unlock(allocator.pthis, mid, &data);
  Update(m_record, [&](VrkStandinReceived& r) {
    ++r.locks;
    ++r.unlocks;
    if (!same) ++r.referenceMismatches;
  });
  return VRK_ERR_NONE;
}

bool StandinEncoder::FromExternalPool(const vrkFrameSurface& surface, const vrkFrameAllocator* allocator) const {
  if (!allocator || !surface.Data.MemId || m_externalResources.empty()) return false;
  vrkHDLPair pair = {nullptr, nullptr};
  if (allocator->GetHDL(allocator->pthis, surface.Data.MemId, reinterpret_cast<vrkHDL*>(&pair)) != VRK_ERR_NONE) {
    return false;
  }
  return std::find(m_externalResources.begin(), m_externalResources.end(), pair.first) != m_externalResources.end();
}

// IDR on the first picture, after a refused one, on request (the encode control's IDR bit), and
// at every GOP start that the IDR interval names (IdrInterval 0: every one); the other GOP starts
// and a request for an I picture alone are non-IDR I pictures.
StandinEncoder::PictureKind StandinEncoder::NextPicture(const vrkEncodeCtrl* ctrl) const {
  if (m_forceIdr) return PictureKind::kIdr;
  if (ctrl && (ctrl->FrameType & VRK_FRAMETYPE_IDR)) return PictureKind::kIdr;
  const uint16_t gop = m_settings.par.vrk.GopPicSize;
  const bool gopStart = gop > 0 && m_frameInGop % gop == 0;
  if (gopStart) return m_gopsSinceIdr >= m_settings.par.vrk.IdrInterval ? PictureKind::kIdr : PictureKind::kIntra;
  if (ctrl && (ctrl->FrameType & VRK_FRAMETYPE_I)) return PictureKind::kIntra;
  return PictureKind::kInter;
}

// Encodes into m_accessUnit: the picture, coded again as IDRs at coarser quantisation while it
// exceeds the largest access unit allowed (the first attempt already became the reference, so
// only an IDR may replace it), with a recovery-point SEI at each intra-refresh cycle start.
void StandinEncoder::EncodePicture(const vrk::H264Picture& picture, PictureKind kind, vrk::H264FrameInfo& info) {
  int qp = NextQp(kind != PictureKind::kInter);
  info = kind == PictureKind::kIntra ? m_encoder->EncodeIntra(picture, qp, m_accessUnit)
                                     : m_encoder->Encode(picture, kind == PictureKind::kIdr, qp, m_accessUnit);
  const uint32_t cap = m_settings.maxFrameSize;
  while (cap != 0 && m_accessUnit.size() > cap && qp < 51) {
    qp = std::min(51, qp + 6);
    info = m_encoder->Encode(picture, true, qp, m_accessUnit);
  }
  const uint32_t cycle = m_settings.recoveryCycle;
  if (cycle != 0 && !info.idr && m_frameInGop % cycle == 0) {
    std::vector<uint8_t> sei;
    vrk::H264AppendRecoveryPointSei(sei, cycle);
    m_accessUnit.insert(m_accessUnit.begin(), sei.begin(), sei.end());
    Update(m_record, [](VrkStandinReceived& r) { ++r.recoveryPointSeis; });
  }
}

void StandinEncoder::PadLargeUnit() {
  const int64_t at = SettingInt("LARGE_UNIT_AT", -1);
  const int64_t bytes = SettingInt("LARGE_UNIT_BYTES", 0);
  if (at < 0 || uint64_t(at) + 1 != m_picturesSinceInit || bytes <= 0 || bytes > 64 * 1024 * 1024) return;
  // Start code, header (nal_ref_idc 0, type 12), 0xFF bytes, rbsp_trailing_bits: decoders skip it.
  const size_t overhead = 6;
  if (m_accessUnit.size() + overhead > uint64_t(bytes)) return;
  const size_t fill = size_t(bytes) - m_accessUnit.size() - overhead;
  const uint8_t head[] = {0, 0, 0, 1, 0x0C};
  m_accessUnit.insert(m_accessUnit.end(), head, head + sizeof(head));
  m_accessUnit.insert(m_accessUnit.end(), fill, 0xFF);
  m_accessUnit.push_back(0x80);
}

VRKStatus StandinEncoder::GetVideoParam(vrkVideoParam& par) {
  if (!m_initialized) return VRK_ERR_NOT_INITIALIZED;
  const VRKStatus list = CheckExtList(par);
  if (list != VRK_ERR_NONE) return list;
  vrkExtBuffer** ext = par.ExtBuffers;
  const uint16_t numExt = par.NumExtBuffers;

  // Header buffers first, so that a refusal leaves the caller's record untouched.
  std::vector<uint8_t> sps, pps;
  m_encoder->Headers(sps, pps);
  for (uint16_t i = 0; ext && i < numExt; ++i) {
    if (!ext[i] || ext[i]->BufferId != VRK_EXTBUFF_HEADER_BUFFERS) continue;
    auto* cosp = reinterpret_cast<vrkExtHeaderBuffers*>(ext[i]);
    if (cosp->SPSBuffer && cosp->SPSBufSize < sps.size()) return VRK_ERR_NOT_ENOUGH_BUFFER;
    if (cosp->PPSBuffer && cosp->PPSBufSize < pps.size()) return VRK_ERR_NOT_ENOUGH_BUFFER;
  }

  par = m_settings.par;
  par.ExtBuffers = ext;
  par.NumExtBuffers = numExt;
  const uint32_t neededKB = (m_neededBytes + 1023) / 1024;
  if (neededKB > par.vrk.BufferSizeInKB) par.vrk.BufferSizeInKB = uint16_t(std::min<uint32_t>(neededKB, 0xFFFF));

  for (uint16_t i = 0; ext && i < numExt; ++i) {
    vrkExtBuffer* b = ext[i];
    if (!b) continue;
    switch (b->BufferId) {
      case VRK_EXTBUFF_HEADER_BUFFERS: {
        auto* cosp = reinterpret_cast<vrkExtHeaderBuffers*>(b);
        if (cosp->SPSBuffer) {
          std::memcpy(cosp->SPSBuffer, sps.data(), sps.size());
          cosp->SPSBufSize = uint16_t(sps.size());
        }
        if (cosp->PPSBuffer) {
          std::memcpy(cosp->PPSBuffer, pps.data(), pps.size());
          cosp->PPSBufSize = uint16_t(pps.size());
        }
        cosp->SPSId = 0;
        cosp->PPSId = 0;
        break;
      }
      case VRK_EXTBUFF_CODING_OPTION: {
        if (b->BufferSz < sizeof(vrkExtCodecOptions)) break;
        auto* cdop = reinterpret_cast<vrkExtCodecOptions*>(b);
        cdop->CAVLC = VRK_CODINGOPTION_ON;  // this encoder always writes CAVLC
        cdop->RecoveryPointSEI = VRK_CODINGOPTION_OFF;
        cdop->MaxDecFrameBuffering = 1;
        break;
      }
      case VRK_EXTBUFF_SIGNAL_INFO: {
        if (b->BufferSz < sizeof(vrkExtSignalInfo)) break;
        auto* vsin = reinterpret_cast<vrkExtSignalInfo*>(b);
        const vrk::H264StreamConfig& s = m_settings.stream;
        vsin->VideoFormat = uint16_t(s.videoFormat);
        vsin->VideoFullRange = s.fullRange ? 1 : 0;
        vsin->ColourDescriptionPresent = s.colourDescription ? 1 : 0;
        vsin->ColourPrimaries = uint16_t(s.colourPrimaries);
        vsin->TransferCharacteristics = uint16_t(s.transfer);
        vsin->MatrixCoefficients = uint16_t(s.matrix);
        break;
      }
      case VRK_EXTBUFF_ZERN_PARAMS: {
        if (b->BufferSz < sizeof(vrkExtZernParams) || !m_settings.protect) break;
        auto* znop = reinterpret_cast<vrkExtZernParams*>(b);
        std::memcpy(&znop->CipherCounter.IV, m_settings.iv, 8);
        znop->CipherCounter.Count = ByteSwap64(m_settings.counter);
        znop->CounterIncrement = m_settings.counterIncrement;
        znop->CipherMode = VRK_CIPHER_AES128_CTR;
        break;
      }
      default:
        break;
    }
  }
  return VRK_ERR_NONE;
}

int StandinEncoder::NextQp(bool idr) const {
  const vrkCodecInfo& c = m_settings.par.vrk;
  if (!m_rateControl) {
    const int qp = idr ? c.QPI : c.QPP;
    return qp ? qp : kDefaultQp;
  }
  return m_rateControl->NextQp();
}

VRKStatus StandinEncoder::EncodeFrameAsync(const vrkEncodeCtrl* ctrl, const vrkFrameSurface* surface,
                                           vrkBitstream* bs, vrkSyncPoint* syncp,
                                           const vrkFrameAllocator* allocator, ID3D11Device* d3d11,
                                           IDirect3DDeviceManager9* d3d9) {
  if (!m_initialized) return VRK_ERR_NOT_INITIALIZED;
  if (!bs || !syncp) return VRK_ERR_NULL_PTR;
  if (!surface) return VRK_ERR_MORE_DATA;  // nothing is buffered, so a drain yields nothing
  if (m_moreDataFrames > 0) {
    --m_moreDataFrames;
    return VRK_ERR_MORE_DATA;
  }
  m_pending = Pending();

  const bool protect = m_settings.protect;
  if (protect && !bs->EncryptedData) return VRK_ERR_NULL_PTR;
  const uint8_t* base = protect ? bs->EncryptedData->Data : bs->Data;
  const uint64_t maxLength = protect ? bs->EncryptedData->MaxLength : bs->MaxLength;
  const uint64_t used = protect ? uint64_t(bs->EncryptedData->DataOffset) + bs->EncryptedData->DataLength
                                : uint64_t(bs->DataOffset) + bs->DataLength;
  if (!base) return VRK_ERR_NULL_PTR;
  const uint64_t available = maxLength > used ? maxLength - used : 0;

  const int64_t neededKB = SettingInt("NEED_BUFFER_KB", 0);
  if (neededKB > 0 && uint64_t(neededKB) * 1024 > maxLength) {
    m_neededBytes = uint32_t(std::min<int64_t>(neededKB * 1024, 0xFFFF * 1024));
    return VRK_ERR_NOT_ENOUGH_BUFFER;
  }

  const int width = m_settings.stream.width;
  const int height = m_settings.stream.height;
  const VRKStatus read = m_reader.Read(*surface, allocator, d3d11, d3d9, width, height, m_picture);
  if (read != VRK_ERR_NONE) return read;

  if (FromExternalPool(*surface, allocator)) Update(m_record, [](VrkStandinReceived& r) { ++r.inputsFromExternalPool; });
  const VRKStatus reference = CheckReference(allocator);
  if (reference != VRK_ERR_NONE) return reference;
  const VRKStatus decoderFrames = ReadDecoderFrames(allocator);
  if (decoderFrames != VRK_ERR_NONE) return decoderFrames;

  const PictureKind kind = NextPicture(ctrl);
  if (kind != PictureKind::kInter) m_frameInGop = 0;

  vrk::H264Picture picture;
  picture.luma = m_picture.data();
  picture.lumaPitch = width;
  picture.chroma = m_picture.data() + size_t(width) * height;
  picture.chromaPitch = width;
  vrk::H264FrameInfo info;
  EncodePicture(picture, kind, info);
  if (m_rateControl) m_rateControl->Update(m_accessUnit.size(), info.idr);
  ++m_picturesSinceInit;
  PadLargeUnit();
  const bool intra = kind == PictureKind::kIntra && !info.idr;

  if (m_accessUnit.size() > available) {
    // The decoder never receives this picture, so the next one must not refer to it.
    m_neededBytes = uint32_t(std::min<uint64_t>(used + m_accessUnit.size(), 0xFFFFull * 1024));
    m_forceIdr = true;
    return VRK_ERR_NOT_ENOUGH_BUFFER;
  }
  m_forceIdr = false;
  ++m_frameInGop;
  if (info.idr) {
    m_gopsSinceIdr = 0;
    const VRKStatus written = WriteReference(allocator);
    if (written != VRK_ERR_NONE) {
      m_forceIdr = true;
      return written;
    }
  } else if (intra) {
    ++m_gopsSinceIdr;
  }
  Update(m_record, [&](VrkStandinReceived& r) {
    if (info.idr) ++r.idrPictures;
    if (intra) ++r.intraPictures;
  });

  m_pending.active = true;
  m_pending.bs = bs;
  m_pending.frameType = info.idr ? uint16_t(VRK_FRAMETYPE_I | VRK_FRAMETYPE_REF | VRK_FRAMETYPE_IDR)
                        : intra   ? uint16_t(VRK_FRAMETYPE_I | VRK_FRAMETYPE_REF)
                                  : uint16_t(VRK_FRAMETYPE_P | VRK_FRAMETYPE_REF);
  m_pending.timeStamp = surface->Data.TimeStamp;
  if (protect) {
    m_pending.data.resize(m_accessUnit.size());
    if (!m_cipher.Apply(m_accessUnit.data(), m_accessUnit.size(), m_settings.iv, m_settings.counter,
                        m_pending.data.data())) {
      m_pending = Pending();
      return VRK_ERR_DEVICE_FAILED;
    }
    m_pending.counter = m_settings.counter;
    // Each access unit advances the counter by the increment; one larger than the increment's
    // worth of blocks takes as many increments as it needs, so no key stream is used twice.
    const uint64_t blocks = (m_accessUnit.size() + 15) / 16;
    const uint64_t inc = m_settings.counterIncrement;
    const uint64_t steps = std::max<uint64_t>(1, (blocks + inc - 1) / inc);
    m_settings.counter += steps * inc;
  } else {
    m_pending.data.swap(m_accessUnit);
  }
  *syncp = reinterpret_cast<vrkSyncPoint>(&m_pending);
  return VRK_ERR_NONE;
}

VRKStatus StandinEncoder::SyncOperation(vrkSyncPoint syncp, uint32_t wait) {
  if (!syncp) return VRK_ERR_NULL_PTR;
  if (syncp != reinterpret_cast<vrkSyncPoint>(&m_pending) || !m_pending.active) return VRK_ERR_INVALID_HANDLE;

  if (SettingInt("SYNC_TIMEOUT", 0) != 0) {
    Sleep(wait);
    m_pending = Pending();
    return VRK_WRN_IN_EXECUTION;
  }
  const int64_t fault = SettingInt("SYNC_STATUS", 0);
  if (fault != 0) {
    m_pending = Pending();
    return VRKStatus(fault);
  }

  vrkBitstream* bs = m_pending.bs;
  const uint32_t n = uint32_t(m_pending.data.size());
  if (m_settings.protect) {
    vrkEncryptedData* e = bs->EncryptedData;
    if (!e || !e->Data) return VRK_ERR_NULL_PTR;
    if (uint64_t(e->DataOffset) + e->DataLength + n > e->MaxLength) return VRK_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(e->Data + e->DataOffset + e->DataLength, m_pending.data.data(), n);
    e->DataLength += n;
    std::memcpy(&e->CipherCounter.IV, m_settings.iv, 8);
    e->CipherCounter.Count = ByteSwap64(m_pending.counter);
    RecordCipherRange(m_record, m_settings.iv, m_pending.counter, (uint64_t(n) + 15) / 16);
  } else {
    if (!bs->Data) return VRK_ERR_NULL_PTR;
    if (uint64_t(bs->DataOffset) + bs->DataLength + n > bs->MaxLength) return VRK_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, m_pending.data.data(), n);
    bs->DataLength += n;
  }
  bs->FrameType = m_pending.frameType;
  bs->TimeStamp = m_pending.timeStamp;
  bs->DecodeTimeStamp = int64_t(m_pending.timeStamp);
  m_pending.active = false;
  m_pending.data.clear();
  return VRK_ERR_NONE;
}

}  // namespace vrkstandin
