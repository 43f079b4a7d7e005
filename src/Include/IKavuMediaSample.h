#pragma once
// The per-frame extension of the filter's media samples, shared with the agent.
//
// Every sample the filter delivers answers IKavuMediaSample besides IMediaSample: the output
// pin attaches the frame's capture time, number, key-frame flag, encryption flag and cipher
// counter, and the agent's downstream code reads them (QueryInterface on the IMediaSample it
// received). The agent calls the interface through its table of virtual operations by
// position, so the order below is part of the binary contract:
//   0-2 IUnknown, 3 GetCaptureTime, 4 SetCaptureTime, 5 GetReserved, 6 SetReserved,
//   7 GetCipherCounter, 8 SetCipherCounter, 9 GetEncrypted, 10 SetEncrypted, 11 GetKeyFrame,
//   12 SetKeyFrame, 13 GetFrameNumber, 14 SetFrameNumber.
// The encryption flag and counter: a sample with data of an encrypted stream is flagged 1 and
// carries its unit's starting counter block as a number; an empty sample and a raw frame are
// flagged 0 with counter 0.
// Setters store their argument unchanged and answer S_OK; getters write the field through the
// out pointer and answer S_OK (E_POINTER, writing nothing, for a null out pointer).
//
// Threads: the streaming thread sets the fields before delivery, the downstream filter reads
// them on the delivery path; the fields carry no lock of their own.

#include <windows.h>
#include <unknwn.h>

// {D7736B4A-1F7E-47E4-92B2-78219CE52CD2}
static const IID IID_IKavuMediaSample = {
    0xd7736b4a, 0x1f7e, 0x47e4, {0x92, 0xb2, 0x78, 0x21, 0x9c, 0xe5, 0x2c, 0xd2}};

MIDL_INTERFACE("D7736B4A-1F7E-47E4-92B2-78219CE52CD2")
IKavuMediaSample : public IUnknown {
public:
    // Performance-counter value taken when the frame was captured.
    virtual HRESULT STDMETHODCALLTYPE GetCaptureTime(UINT64* captureTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCaptureTime(UINT64 captureTime) = 0;
    // A field the filter never sets; it carries whatever was last stored through slot 6.
    virtual HRESULT STDMETHODCALLTYPE GetReserved(UINT32* reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetReserved(UINT32 reserved) = 0;
    // Stream-encryption counter of the frame.
    virtual HRESULT STDMETHODCALLTYPE GetCipherCounter(UINT64* counter) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCipherCounter(UINT64 counter) = 0;
    // 1 when the payload is encrypted.
    virtual HRESULT STDMETHODCALLTYPE GetEncrypted(UINT32* encrypted) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEncrypted(UINT32 encrypted) = 0;
    // 1 for a key (IDR) frame.
    virtual HRESULT STDMETHODCALLTYPE GetKeyFrame(UINT32* keyFrame) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKeyFrame(UINT32 keyFrame) = 0;
    // The frame's number in the stream.
    virtual HRESULT STDMETHODCALLTYPE GetFrameNumber(UINT32* frameNumber) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFrameNumber(UINT32 frameNumber) = 0;
};
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IKavuMediaSample, 0xd7736b4a, 0x1f7e, 0x47e4, 0x92, 0xb2, 0x78, 0x21, 0x9c, 0xe5,
                0x2c, 0xd2)
#endif
