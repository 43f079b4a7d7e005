#include "encoder/VRKVideoSession.h"

VRKVideoSession::VRKVideoSession() : m_session(nullptr) {}

VRKVideoSession::~VRKVideoSession()
{
    Close();
}

VRKStatus VRKVideoSession::Init(vrkIMPL impl, VRKVersion* version)
{
    return VRKInit(impl, version, &m_session);
}

VRKStatus VRKVideoSession::Close()
{
    if (m_session == nullptr) {
        return VRK_ERR_NONE;
    }
    VRKStatus status = VRKClose(m_session);
    m_session = nullptr;
    return status;
}

VRKSession* VRKVideoSession::Abandon()
{
    VRKSession* session = m_session;
    m_session = nullptr;
    return session;
}

VRKStatus VRKVideoSession::SetFrameAllocator(vrkFrameAllocator* allocator)
{
    return VRKVideoCORE_SetFrameAllocator(m_session, allocator);
}

VRKStatus VRKVideoSession::SetHandle(uint32_t type, vrkHDL handle)
{
    return VRKVideoCORE_SetHandle(m_session, type, handle);
}

VRKStatus VRKVideoSession::SyncOperation(vrkSyncPoint syncPoint, uint32_t waitMs)
{
    return VRKVideoCORE_SyncOperation(m_session, syncPoint, waitMs);
}

VRKVideoENCODE::VRKVideoENCODE(VRKSession* session) : m_session(session) {}

VRKVideoENCODE::~VRKVideoENCODE()
{
    Close();
}

VRKStatus VRKVideoENCODE::Close()
{
    return VRKVideoENCODE_Close(m_session);
}

VRKStatus VRKVideoENCODE::QueryIOSurf(vrkVideoParam* param, vrkFrameAllocRequest* request)
{
    return VRKVideoENCODE_QueryIOSurf(m_session, param, request);
}

VRKStatus VRKVideoENCODE::Init(vrkVideoParam* param)
{
    return VRKVideoENCODE_Init(m_session, param);
}

VRKStatus VRKVideoENCODE::Reset(vrkVideoParam* param)
{
    return VRKVideoENCODE_Reset(m_session, param);
}

VRKStatus VRKVideoENCODE::GetVideoParam(vrkVideoParam* param)
{
    return VRKVideoENCODE_GetVideoParam(m_session, param);
}

VRKStatus VRKVideoENCODE::EncodeFrameAsync(vrkEncodeCtrl* control, vrkFrameSurface* surface, vrkBitstream* bitstream,
                                           vrkSyncPoint* syncPoint)
{
    return VRKVideoENCODE_EncodeFrameAsync(m_session, control, surface, bitstream, syncPoint);
}
