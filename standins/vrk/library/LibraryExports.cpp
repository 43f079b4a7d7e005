// The 44 entry points of the stand-in encoding library. Session, core and encode functions are
// implemented; the decode, video-processing, plug-in and priority functions answer
// VRK_ERR_UNSUPPORTED, as a library without those components does.

#include "StandinSession.h"

#include "EntryTimer.h"
#include "ReceivedRecords.h"
#include "StandinSettings.h"

#include <windows.h>
#include <d3d11.h>
#include <d3d9.h>
#include <dxva2api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using vrkstandin::SettingInt;
using vrkstandin::Update;

vrkLibrarySession_::~vrkLibrarySession_() {
  encoder.Close(hasAllocator ? &allocator : nullptr);
  NoteEncoderState();
  ReleaseHandles();
  vrkstandin::NoteSessionOpen(record, false);
  magic = 0;
}

void vrkLibrarySession_::NoteEncoderState() {
  if (encoder.Initialized() == encoderNoted) return;
  encoderNoted = encoder.Initialized();
  vrkstandin::NoteEncoderOpen(record, encoderNoted);
}

// Each pointer holds the one reference that QueryInterface added in VRKVideoCORE_SetHandle.
// Setting both to null keeps a second call from releasing them again.
void vrkLibrarySession_::ReleaseHandles() {
  if (d3d11) d3d11->Release();
  if (d3d9) d3d9->Release();
  d3d11 = nullptr;
  d3d9 = nullptr;
}

namespace {

// The highest API version this copy of the library offers: 1.6, or less by setting.
VRKVersion SupportedVersion() {
  // The setting must hold two numbers with a dot between them: "1.4" gives 1.4, while a missing
  // setting or a lone "1" falls through to 1.6.
  std::string text;
  if (vrkstandin::ReadSetting("MAX_API", text)) {
    unsigned major = 0, minor = 0;
    if (std::sscanf(text.c_str(), "%u.%u", &major, &minor) == 2) return VRKMakeVersion(uint16_t(major), uint16_t(minor));
  }
  return VRKMakeVersion(1, 6);
}

// Points at the session's own copy, so the result is valid only as long as the session and changes
// with VRKVideoCORE_SetFrameAllocator.
const vrkFrameAllocator* AllocatorOf(vrkLibrarySession s) { return s->hasAllocator ? &s->allocator : nullptr; }

// The interface bits a request may carry: the software library serves any interface, the
// hardware one only Direct3D 11 (or "any", which it takes as Direct3D 11).
bool InterfaceServed(vrkIMPL impl) {
  // Everything outside the code mask is compared as one value, not flag by flag, so an unlisted
  // combination is refused.
  const uint32_t bits = impl & ~uint32_t(VRK_IMPL_CODE_MASK);
  if ((impl & VRK_IMPL_CODE_MASK) == VRK_IMPL_SOFTWARE) return bits == 0 || bits == VRK_IMPL_VIA_D3D9 || bits == VRK_IMPL_VIA_D3D11;
  return bits == 0 || bits == VRK_IMPL_VIA_D3D11;
}

// Keeps a parameter record in the session's record slot chosen by `which`.
void RecordParams(vrkLibrarySession s, VrkStandinParams VrkStandinReceived::*which, const vrkVideoParam& par,
                  VRKStatus status) {
  // The member pointer lets QueryIOSurf, Init and Reset share this one function. Callers run the
  // operation first, so the record gets the parameters as they stand after the call, together with
  // its status, failures included.
  Update(s->record, [&](VrkStandinReceived& r) { vrkstandin::CopyParams(par, status, r.*which); });
}

}  // namespace

#define VRK_EXPORT extern "C"
// Returns from the function that uses it, so it fits only functions returning VRKStatus. It
// belongs after the EntryTimer, so refused calls are timed too, and before the first use of the
// session's members.
#define CHECK_SESSION(s) \
  if (!IsSession(s)) return VRK_ERR_INVALID_HANDLE

VRK_EXPORT VRKStatus VRKInit(vrkIMPL impl, VRKVersion* ver, vrkLibrarySession* session) {
  const vrkstandin::EntryTimer timer;
  if (!session) return VRK_ERR_NULL_PTR;
  const uint32_t code = impl & VRK_IMPL_CODE_MASK;
  if (code != 1 && code != 2 && code != 5 && code != 6 && code != 7) return VRK_ERR_UNSUPPORTED;
  if (!InterfaceServed(impl)) return VRK_ERR_UNSUPPORTED;
  const VRKVersion requested = ver ? *ver : VRKMakeVersion(1, 0);
  const VRKVersion supported = SupportedVersion();
  if (requested.Major != supported.Major || requested.Minor > supported.Minor) return VRK_ERR_UNSUPPORTED;
  const int64_t status = SettingInt("INIT_STATUS", 0);
  if (status < 0) return VRKStatus(status);
  vrkLibrarySession s = new (std::nothrow) vrkLibrarySession_();
  if (!s) return VRK_ERR_MEMORY_ALLOC;
  s->impl = impl;
  s->version = supported;
  s->record = vrkstandin::OpenRecord(impl, requested);
  s->encoder.SetRecord(s->record);
  vrkstandin::NoteSessionOpen(s->record, true);
  *session = s;
  return VRKStatus(status);
}

// Except for the refusal below, the session is deleted whatever status is configured, so even an
// error answer ends the handle's life. The destructor closes an encoder that is still open.
VRK_EXPORT VRKStatus VRKClose(vrkLibrarySession session) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  const int64_t status = SettingInt("CLOSE_STATUS", 0);
  if (status == VRK_ERR_UNDEFINED_BEHAVIOR) return VRK_ERR_UNDEFINED_BEHAVIOR;  // refused: stays open
  delete session;
  return VRKStatus(status);
}

VRK_EXPORT VRKStatus VRKJoinSession(vrkLibrarySession session, vrkLibrarySession child) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  // A session cannot be its own parent. Joining a child again simply replaces its earlier parent.
  if (!IsSession(child) || child == session) return VRK_ERR_INVALID_HANDLE;
  child->parent = session;
  return VRK_ERR_NONE;
}

// Opens a new session through VRKInit with the same implementation and version, so the INIT_STATUS
// setting applies here as well. The allocator, device handle and encoder parameters are not
// carried over. VRKInit's own timer is nested in this one, so the call counts as one entry.
VRK_EXPORT VRKStatus VRKCloneSession(vrkLibrarySession session, vrkLibrarySession* clone) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!clone) return VRK_ERR_NULL_PTR;
  // A local copy, because VRKInit takes a non-const pointer and the session's version should not
  // be exposed to it.
  VRKVersion version = session->version;
  return VRKInit(session->impl, &version, clone);
}

// Answers with the value given to VRKInit, interface bits included, not with a resolved choice.
VRK_EXPORT VRKStatus VRKQueryIMPL(vrkLibrarySession session, vrkIMPL* impl) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!impl) return VRK_ERR_NULL_PTR;
  *impl = session->impl;
  return VRK_ERR_NONE;
}

VRK_EXPORT VRKStatus VRKQueryVersion(vrkLibrarySession session, VRKVersion* version) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!version) return VRK_ERR_NULL_PTR;
  *version = session->version;
  return VRK_ERR_NONE;
}

VRK_EXPORT VRKStatus VRKVideoCORE_SetBufferAllocator(vrkLibrarySession session, vrkBufferAllocator*) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  return VRK_ERR_UNSUPPORTED;
}

VRK_EXPORT VRKStatus VRKVideoCORE_SetFrameAllocator(vrkLibrarySession session, vrkFrameAllocator* allocator) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  // The encoder received the current allocator at Init and is handed the session's allocator again
  // at Close, so it may not change in between.
  if (session->encoder.Initialized()) return VRK_ERR_UNDEFINED_BEHAVIOR;
  // Null removes the allocator. The record is left as it was, so it still shows an allocator set
  // earlier.
  if (!allocator) {
    session->hasAllocator = false;
    std::memset(&session->allocator, 0, sizeof(session->allocator));
    return VRK_ERR_NONE;
  }
  // All five callbacks are required, and a partial table is refused before anything is stored, so
  // the previous allocator stays in force. The pthis pointer is not checked.
  if (!allocator->Alloc || !allocator->Lock || !allocator->Unlock || !allocator->GetHDL || !allocator->Free) {
    return VRK_ERR_NULL_PTR;
  }
  // The structure is copied, so the caller's may go away, but the callbacks and the object behind
  // pthis must stay valid while the session can use them.
  session->allocator = *allocator;
  session->hasAllocator = true;
  Update(session->record, [&](VrkStandinReceived& r) {
    r.allocatorSet = 1;
    r.allocator = *allocator;
  });
  return VRK_ERR_NONE;
}

VRK_EXPORT VRKStatus VRKVideoCORE_SetHandle(vrkLibrarySession session, uint32_t type, vrkHDL hdl) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!hdl) return VRK_ERR_NULL_PTR;
  // The limit covers both types together: a session with a Direct3D 11 device cannot take a
  // Direct3D 9 manager as well.
  if (session->d3d11 || session->d3d9) return VRK_ERR_UNDEFINED_BEHAVIOR;  // a handle is set once
  // Recorded before the type and the object are checked, so the record also shows a type that is
  // then refused.
  Update(session->record, [&](VrkStandinReceived& r) { r.handleType = type; });
  IUnknown* object = static_cast<IUnknown*>(hdl);
  if (type == VRK_HANDLE_D3D11_DEVICE) {
    ID3D11Device* device = nullptr;
    // QueryInterface both proves the object's type and adds the reference the session owns until
    // ReleaseHandles. On failure nothing is stored, so the caller may try again with another
    // handle.
    if (FAILED(object->QueryInterface(__uuidof(ID3D11Device), reinterpret_cast<void**>(&device))) || !device) {
      return VRK_ERR_INVALID_HANDLE;
    }
    session->d3d11 = device;
    return VRK_ERR_NONE;
  }
  if (type == VRK_HANDLE_D3D9_DEVICE_MANAGER) {
    IDirect3DDeviceManager9* manager = nullptr;
    if (FAILED(object->QueryInterface(__uuidof(IDirect3DDeviceManager9), reinterpret_cast<void**>(&manager))) ||
        !manager) {
      return VRK_ERR_INVALID_HANDLE;
    }
    session->d3d9 = manager;
    return VRK_ERR_NONE;
  }
  return VRK_ERR_UNSUPPORTED;
}

// The pointer is handed out without an added reference: a caller that keeps it beyond the session
// must add its own. An unknown type and a handle that was not set both answer VRK_ERR_NOT_FOUND.
VRK_EXPORT VRKStatus VRKVideoCORE_GetHandle(vrkLibrarySession session, uint32_t type, vrkHDL* hdl) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!hdl) return VRK_ERR_NULL_PTR;
  if (type == VRK_HANDLE_D3D11_DEVICE && session->d3d11) {
    *hdl = session->d3d11;
    return VRK_ERR_NONE;
  }
  if (type == VRK_HANDLE_D3D9_DEVICE_MANAGER && session->d3d9) {
    *hdl = session->d3d9;
    return VRK_ERR_NONE;
  }
  return VRK_ERR_NOT_FOUND;
}

VRK_EXPORT VRKStatus VRKVideoCORE_SyncOperation(vrkLibrarySession session, vrkSyncPoint syncp, uint32_t wait) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  // Counted before the wait, so calls that time out or fail are in the record too.
  Update(session->record, [&](VrkStandinReceived& r) {
    ++r.syncCalls;
    r.lastSyncWait = wait;
  });
  return session->encoder.SyncOperation(syncp, wait);
}

VRK_EXPORT VRKStatus VRKVideoENCODE_Query(vrkLibrarySession session, vrkVideoParam*, vrkVideoParam*) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  return VRK_ERR_UNSUPPORTED;
}

VRK_EXPORT VRKStatus VRKVideoENCODE_QueryIOSurf(vrkLibrarySession session, vrkVideoParam* par,
                                                vrkFrameAllocRequest* request) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!par || !request) return VRK_ERR_NULL_PTR;
  // A static function of the encoder, so the surface request can be asked for before
  // VRKVideoENCODE_Init.
  const VRKStatus status = vrkstandin::StandinEncoder::QueryIOSurf(*par, *request);
  RecordParams(session, &VrkStandinReceived::queryIOSurf, *par, status);
  return status;
}

VRK_EXPORT VRKStatus VRKVideoENCODE_Init(vrkLibrarySession session, vrkVideoParam* par) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!par) return VRK_ERR_NULL_PTR;
  const VRKStatus status = session->encoder.Init(*par, AllocatorOf(session));
  RecordParams(session, &VrkStandinReceived::init, *par, status);
  session->NoteEncoderState();
  return status;
}

VRK_EXPORT VRKStatus VRKVideoENCODE_Reset(vrkLibrarySession session, vrkVideoParam* par) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!par) return VRK_ERR_NULL_PTR;
  const VRKStatus status = session->encoder.Reset(*par);
  RecordParams(session, &VrkStandinReceived::reset, *par, status);
  return status;
}

VRK_EXPORT VRKStatus VRKVideoENCODE_Close(vrkLibrarySession session) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (session->encoder.Initialized()) Update(session->record, [](VrkStandinReceived& r) { ++r.encodeCloses; });
  const VRKStatus status = session->encoder.Close(AllocatorOf(session));
  session->NoteEncoderState();
  return status;
}

VRK_EXPORT VRKStatus VRKVideoENCODE_GetVideoParam(vrkLibrarySession session, vrkVideoParam* par) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  if (!par) return VRK_ERR_NULL_PTR;
  return session->encoder.GetVideoParam(*par);
}

VRK_EXPORT VRKStatus VRKVideoENCODE_GetEncodeStat(vrkLibrarySession session, vrkEncodeStat*) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  return VRK_ERR_UNSUPPORTED;
}

VRK_EXPORT VRKStatus VRKVideoENCODE_EncodeFrameAsync(vrkLibrarySession session, vrkEncodeCtrl* ctrl,
                                                     vrkFrameSurface* surface, vrkBitstream* bs,
                                                     vrkSyncPoint* syncp) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(session);
  // Calls without a surface are passed on but not recorded, so encodeCalls and ctrlCalls count
  // only calls that bring a picture.
  if (surface) {
    Update(session->record, [&](VrkStandinReceived& r) {
      ++r.encodeCalls;
      // Copies the structure only; pointers inside it still lead to the application's memory and
      // may be stale when the record is read.
      r.lastSurface = *surface;
      if (ctrl) {
        ++r.ctrlCalls;
        r.lastCtrl = *ctrl;
      }
    });
  }
  // The allocator and device are looked up afresh for each call, so a handle set after Init still
  // reaches the encoder.
  return session->encoder.EncodeFrameAsync(ctrl, surface, bs, syncp, AllocatorOf(session), session->d3d11,
                                           session->d3d9);
}

// Components this library does not have: each entry answers a valid session with
// VRK_ERR_UNSUPPORTED.
namespace {
// Holds the timer and the session check for the one-line exports that call it, so a bad handle
// gives VRK_ERR_INVALID_HANDLE rather than VRK_ERR_UNSUPPORTED.
VRKStatus Unsupported(vrkLibrarySession s) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(s);
  return VRK_ERR_UNSUPPORTED;
}
}  // namespace

// The other parameters are unnamed and unread here and in the entries that follow, so null
// pointers change nothing and outputs stay unwritten.
VRK_EXPORT VRKStatus VRKVideoDECODE_Query(vrkLibrarySession s, vrkVideoParam*, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_DecodeHeader(vrkLibrarySession s, vrkBitstream*, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_QueryIOSurf(vrkLibrarySession s, vrkVideoParam*, vrkFrameAllocRequest*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_Init(vrkLibrarySession s, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_Reset(vrkLibrarySession s, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_Close(vrkLibrarySession s) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_GetVideoParam(vrkLibrarySession s, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_GetDecodeStat(vrkLibrarySession s, vrkDecodeStat*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_SetSkipMode(vrkLibrarySession s, vrkSkipMode) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_GetPayload(vrkLibrarySession s, uint64_t*, vrkPayload*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoDECODE_DecodeFrameAsync(vrkLibrarySession s, vrkBitstream*, vrkFrameSurface*, vrkFrameSurface**, vrkSyncPoint*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_Query(vrkLibrarySession s, vrkVideoParam*, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_QueryIOSurf(vrkLibrarySession s, vrkVideoParam*, vrkFrameAllocRequest*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_Init(vrkLibrarySession s, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_Reset(vrkLibrarySession s, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_Close(vrkLibrarySession s) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_GetVideoParam(vrkLibrarySession s, vrkVideoParam*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_GetVPPStat(vrkLibrarySession s, vrkVPPStat*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoVPP_RunFrameVPPAsync(vrkLibrarySession s, vrkFrameSurface*, vrkFrameSurface*, vrkExtVPPAuxData*, vrkSyncPoint*) { return Unsupported(s); }
// Undoes VRKJoinSession from the child's side; a session without a parent gets VRK_ERR_NONE as
// well.
VRK_EXPORT VRKStatus VRKDisjoinSession(vrkLibrarySession s) {
  const vrkstandin::EntryTimer timer;
  CHECK_SESSION(s);
  s->parent = nullptr;
  return VRK_ERR_NONE;
}
VRK_EXPORT VRKStatus VRKSetPriority(vrkLibrarySession s, vrkPriority) { return Unsupported(s); }
// The caller's priority variable is left untouched, so it must not be read after this answer.
VRK_EXPORT VRKStatus VRKGetPriority(vrkLibrarySession s, vrkPriority*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoUSER_Register(vrkLibrarySession s, uint32_t, const vrkPlugin*) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoUSER_Unregister(vrkLibrarySession s, uint32_t) { return Unsupported(s); }
VRK_EXPORT VRKStatus VRKVideoUSER_ProcessFrameAsync(vrkLibrarySession s, const vrkHDL*, uint32_t, const vrkHDL*, uint32_t, vrkSyncPoint*) { return Unsupported(s); }

// Each export has exactly the signature the dispatcher calls it through.
#define VRK_CHECK_SIGNATURE(name) static_assert(std::is_same<decltype(&name), PFN_##name>::value, #name)
#include <type_traits>
// Each line compares the export's type with the PFN_ type of the same name, so a changed parameter
// stops the build with the function's name as the message. A new export needs its own line.
VRK_CHECK_SIGNATURE(VRKInit);
VRK_CHECK_SIGNATURE(VRKClose);
VRK_CHECK_SIGNATURE(VRKJoinSession);
VRK_CHECK_SIGNATURE(VRKCloneSession);
VRK_CHECK_SIGNATURE(VRKQueryIMPL);
VRK_CHECK_SIGNATURE(VRKQueryVersion);
VRK_CHECK_SIGNATURE(VRKVideoCORE_SetBufferAllocator);
VRK_CHECK_SIGNATURE(VRKVideoCORE_SetFrameAllocator);
VRK_CHECK_SIGNATURE(VRKVideoCORE_SetHandle);
VRK_CHECK_SIGNATURE(VRKVideoCORE_GetHandle);
VRK_CHECK_SIGNATURE(VRKVideoCORE_SyncOperation);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_Query);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_QueryIOSurf);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_Init);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_Reset);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_Close);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_GetVideoParam);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_GetEncodeStat);
VRK_CHECK_SIGNATURE(VRKVideoENCODE_EncodeFrameAsync);
// Unsupported entries are checked as well, because a mismatch would break the call itself before
// the status could be returned.
VRK_CHECK_SIGNATURE(VRKVideoDECODE_Query);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_DecodeHeader);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_QueryIOSurf);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_Init);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_Reset);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_Close);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_GetVideoParam);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_GetDecodeStat);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_SetSkipMode);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_GetPayload);
VRK_CHECK_SIGNATURE(VRKVideoDECODE_DecodeFrameAsync);
VRK_CHECK_SIGNATURE(VRKVideoVPP_Query);
VRK_CHECK_SIGNATURE(VRKVideoVPP_QueryIOSurf);
VRK_CHECK_SIGNATURE(VRKVideoVPP_Init);
VRK_CHECK_SIGNATURE(VRKVideoVPP_Reset);
VRK_CHECK_SIGNATURE(VRKVideoVPP_Close);
VRK_CHECK_SIGNATURE(VRKVideoVPP_GetVideoParam);
VRK_CHECK_SIGNATURE(VRKVideoVPP_GetVPPStat);
VRK_CHECK_SIGNATURE(VRKVideoVPP_RunFrameVPPAsync);
VRK_CHECK_SIGNATURE(VRKDisjoinSession);
VRK_CHECK_SIGNATURE(VRKSetPriority);
VRK_CHECK_SIGNATURE(VRKGetPriority);
VRK_CHECK_SIGNATURE(VRKVideoUSER_Register);
VRK_CHECK_SIGNATURE(VRKVideoUSER_Unregister);
VRK_CHECK_SIGNATURE(VRKVideoUSER_ProcessFrameAsync);
