#pragma once
// Shared pieces of the stand-in library tests: a session opened through the dispatcher by the
// default hardware name, encoder parameters as the product's encoder builds them, system-memory
// input surfaces, and one-call encoding of a frame.

#include "dispatcher/VRKSession.h"
#include "dispatcher/VrkDispatcher.h"
#include "support/Bytes.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vrktest {

using kvtest::ExeDirA;
using kvtest::ScopedEnv;
using kvtest::WriteFileBytes;

// The encoder's parameter record with its extension buffers, kept together so the list's
// addresses stay valid.
struct EncoderParams {
  vrkVideoParam par = {};
  vrkExtKavuBuffer kavu = {};
  vrkExtZernParams znop = {};
  vrkExtSignalInfo vsin = {};
  vrkExtCodecOptions cdop = {};
  vrkExtCodecOptions2 cdo2 = {};
  vrkExtDriverParams ddip = {};
  vrkExtHeaderBuffers cosp = {};
  uint8_t sps[200] = {};
  uint8_t pps[200] = {};
  vrkExtBuffer* list[9] = {};

  EncoderParams(int width, int height, uint16_t profile = 100, uint16_t level = 40, int cropW = 0, int cropH = 0) {
    vrkCodecInfo& c = par.vrk;
    c.CodecFourCC = VRK_CODEC_AVC;
    c.CodecProfile = profile;
    c.CodecLevel = level;
    c.NumThread = 1;
    c.TargetUsage = 7;
    c.GopPicSize = 15;
    c.GopRefDist = 1;
    c.GopOptFlag = 3;
    c.RateControlMethod = VRK_RATECONTROL_CQP;
    c.QPI = 24;
    c.QPP = 26;
    c.QPB = 26;
    c.BufferSizeInKB = 1500;
    c.NumSlice = 1;
    c.FrameInfo.FourCC = VRK_FOURCC_NV12;
    c.FrameInfo.Width = uint16_t((width + 15) & ~15);
    c.FrameInfo.Height = uint16_t((height + 15) & ~15);
    c.FrameInfo.CropW = uint16_t(cropW ? cropW : width);
    c.FrameInfo.CropH = uint16_t(cropH ? cropH : height);
    c.FrameInfo.FrameRateExtN = 30;
    c.FrameInfo.FrameRateExtD = 1;
    c.FrameInfo.PictureStructure = 1;
    c.FrameInfo.ChromaSampling = 1;
    par.MemoryPattern = 1;
    par.ExtBuffers = list;
    kavu.Header = {VRK_EXTBUFF_KAVU, sizeof(kavu)};
    Append(&kavu.Header);
  }
  EncoderParams(const EncoderParams&) = delete;
  EncoderParams& operator=(const EncoderParams&) = delete;

  void Append(vrkExtBuffer* b) { list[par.NumExtBuffers++] = b; }

  // The first bytes of an SPS NAL unit: start code, header, profile_idc, constraint flags, level.
  static void SampleSps(uint8_t* sps, uint8_t profile, uint8_t level) {
    const uint8_t start[8] = {0, 0, 0, 1, 0x67, profile, 0, level};
    std::memcpy(sps, start, sizeof(start));
  }

  void AddSignalInfo() {
    vsin.Header = {VRK_EXTBUFF_SIGNAL_INFO, sizeof(vsin)};
    vsin.VideoFormat = 0;
    vsin.VideoFullRange = 0;
    vsin.ColourDescriptionPresent = 1;
    vsin.ColourPrimaries = 1;
    vsin.TransferCharacteristics = 1;
    vsin.MatrixCoefficients = 1;
    Append(&vsin.Header);
  }

  vrkExtCodecOptions& AddCodecOptions() {
    cdop.Header = {VRK_EXTBUFF_CODING_OPTION, sizeof(cdop)};
    Append(&cdop.Header);
    return cdop;
  }
  vrkExtCodecOptions2& AddCodecOptions2() {
    cdo2.Header = {VRK_EXTBUFF_CODING_OPTION2, sizeof(cdo2)};
    Append(&cdo2.Header);
    return cdo2;
  }
  vrkExtDriverParams& AddDriverParams() {
    ddip.Header = {VRK_EXTBUFF_DRIVER_PARAMS, sizeof(ddip)};
    Append(&ddip.Header);
    return ddip;
  }
  // "COSP" with the two 200-byte blocks, as the product hands it over.
  vrkExtHeaderBuffers& AddHeaderBuffers() {
    cosp.Header = {VRK_EXTBUFF_HEADER_BUFFERS, sizeof(cosp)};
    cosp.SPSBuffer = sps;
    cosp.PPSBuffer = pps;
    cosp.SPSBufSize = sizeof(sps);
    cosp.PPSBufSize = sizeof(pps);
    Append(&cosp.Header);
    return cosp;
  }

  // iv: eight bytes in their order; counter in host order (stored big-endian).
  void Protect(const uint8_t iv[8], uint64_t counter, uint32_t increment = 0x20001) {
    znop.Header = {VRK_EXTBUFF_ZERN_PARAMS, sizeof(znop)};
    std::memcpy(&znop.CipherCounter.IV, iv, 8);
    uint64_t be = 0;
    for (int i = 0; i < 8; ++i) be |= ((counter >> (8 * i)) & 0xFF) << (56 - 8 * i);
    znop.CipherCounter.Count = be;
    znop.CounterIncrement = increment;
    znop.CipherMode = VRK_CIPHER_AES128_CTR;
    znop.CounterKind = 4;
    par.ProtectionMode = VRK_PROTECTION_ZERN;
    // The product puts "ZNOP" first.
    for (int i = par.NumExtBuffers; i > 0; --i) list[i] = list[i - 1];
    list[0] = &znop.Header;
    ++par.NumExtBuffers;
  }
};

// A big-endian counter in host order.
inline uint64_t FromBigEndian(uint64_t v) { return kvtest::ByteSwap64(v); }

// A frame in system memory: NV12, coded size, with a pitch wider than the width.
struct SystemFrame {
  int width, height, pitch;
  std::vector<uint8_t> bytes;
  SystemFrame(int w, int h) : width(w), height(h), pitch(w + 64), bytes(size_t(pitch) * h * 3 / 2) {}
  uint8_t* Y() { return bytes.data(); }
  uint8_t* UV() { return bytes.data() + size_t(pitch) * height; }
  // A smooth pattern that moves with t, plus a block whose brightness changes with t.
  void Fill(int t) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) Y()[size_t(y) * pitch + x] = uint8_t(40 + ((x + y + 4 * t) & 127));
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width; x += 2) {
        UV()[size_t(y) * pitch + x] = uint8_t(128 + ((x / 2 + t) & 15));
        UV()[size_t(y) * pitch + x + 1] = uint8_t(128 - ((y + t) & 15));
      }
  }
  // Detail that does not compress: every access unit of it is large.
  void FillNoise(uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = uint8_t(x >> 24);
    }
  }
  vrkFrameSurface Surface(const vrkVideoParam& par) {
    vrkFrameSurface s = {};
    s.Info = par.vrk.FrameInfo;
    s.Data.Y = Y();
    s.Data.UV = UV();
    s.Data.V = UV() + 1;
    s.Data.Pitch = uint16_t(pitch);
    return s;
  }
};

// The bitstream record with its own blocks.
struct Output {
  std::vector<uint8_t> plain, encrypted;
  vrkEncryptedData enc = {};
  vrkBitstream bs = {};
  explicit Output(uint32_t bytes, bool protect = false) : plain(bytes), encrypted(protect ? bytes : 0) {
    bs.Data = plain.data();
    bs.MaxLength = bytes;
    if (protect) {
      enc.Data = encrypted.data();
      enc.MaxLength = bytes;
      bs.EncryptedData = &enc;
    }
  }
  std::vector<uint8_t> TakePlain() {
    std::vector<uint8_t> au(plain.begin(), plain.begin() + bs.DataLength);
    bs.DataLength = 0;
    return au;
  }
  std::vector<uint8_t> TakeEncrypted() {
    std::vector<uint8_t> au(encrypted.begin(), encrypted.begin() + enc.DataLength);
    enc.DataLength = 0;
    return au;
  }
};

// EncodeFrameAsync and SyncOperation; the encode status, or the sync status when that fails.
inline VRKStatus EncodeOne(VRKSession* s, vrkFrameSurface* surface, vrkBitstream* bs, bool forceKey = false) {
  vrkEncodeCtrl ctrl = {};
  ctrl.Header.BufferSz = sizeof(ctrl);
  ctrl.FrameType = VRK_FRAMETYPE_I | VRK_FRAMETYPE_REF | VRK_FRAMETYPE_IDR;
  vrkSyncPoint sync = nullptr;
  const VRKStatus status = VRKVideoENCODE_EncodeFrameAsync(s, forceKey ? &ctrl : nullptr, surface, bs, &sync);
  if (status != VRK_ERR_NONE) return status;
  return VRKVideoCORE_SyncOperation(s, sync, 5000);
}

inline VRKSession* OpenSession() {
  VRKSession* s = nullptr;
  EXPECT_EQ(VRKInit(0x304, nullptr, &s), VRK_ERR_NONE);
  return s;
}

}  // namespace vrktest
