#pragma once
// VRKVideoSession and VRKVideoENCODE: thin wrappers over the dispatcher's C functions for one
// library session and the encoder on it. Each operation passes its arguments and the library's
// status unchanged; the wrappers add no state beyond the dispatcher handle and never log.
//
// Threads: used by CVrek_Encode on the pin's streaming thread (and on the thread that builds the
// pin for the version probe); no lock. The session must outlive every VRKVideoENCODE made on its
// handle. Both destructors close what they hold, unless Abandon let go of it first.

#include "dispatcher/VrkDispatcher.h"

class VRKVideoSession {
public:
    VRKVideoSession();
    virtual ~VRKVideoSession();
    VRKVideoSession(const VRKVideoSession&) = delete;
    VRKVideoSession& operator=(const VRKVideoSession&) = delete;

    // Opens a session for the implementation request and API version; the handle is kept.
    VRKStatus Init(vrkIMPL impl, VRKVersion* version);
    // Closes the session; the handle is null afterwards (0 when none was open).
    VRKStatus Close();
    // Lets go of the handle without closing it (nothing is called); answers it.
    VRKSession* Abandon();
    operator VRKSession*() const { return m_session; }

    VRKStatus SetFrameAllocator(vrkFrameAllocator* allocator);
    VRKStatus SetHandle(uint32_t type, vrkHDL handle);
    VRKStatus SyncOperation(vrkSyncPoint syncPoint, uint32_t waitMs);

private:
    VRKSession* m_session;
};

class VRKVideoENCODE {
public:
    explicit VRKVideoENCODE(VRKSession* session);
    virtual ~VRKVideoENCODE();
    VRKVideoENCODE(const VRKVideoENCODE&) = delete;
    VRKVideoENCODE& operator=(const VRKVideoENCODE&) = delete;

    VRKStatus Close();
    // Lets go of the session's handle without closing the encoder (nothing is called).
    void Abandon() { m_session = nullptr; }
    VRKStatus QueryIOSurf(vrkVideoParam* param, vrkFrameAllocRequest* request);
    VRKStatus Init(vrkVideoParam* param);
    VRKStatus Reset(vrkVideoParam* param);
    VRKStatus GetVideoParam(vrkVideoParam* param);
    VRKStatus EncodeFrameAsync(vrkEncodeCtrl* control, vrkFrameSurface* surface, vrkBitstream* bitstream,
                               vrkSyncPoint* syncPoint);

private:
    VRKSession* m_session;
};
