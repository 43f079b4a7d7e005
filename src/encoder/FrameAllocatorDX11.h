#pragma once
// KVFrameAllocatorDX11: the frame allocator that the encoder hands the encoding library on the
// Direct3D 11 path. The library never creates surfaces itself; it asks through the five callbacks
// of the vrkFrameAllocator record, and this allocator answers them from the surfaces that the
// Direct3D 11 compose device created in advance: the composed frame (entry 0 of the texture
// list) for every external request, the further decoder targets with their staging copies for
// internal requests (each held by one response at a time, lowest free entry first, until the
// library frees that response), and the P8 buffers for P8 requests (each once per SetSurfaces).
// It maps a surface for the CPU only when the library locks it.
//
// Threads: CVrek_Encode calls Init, SetSurfaces and Close on the pin's streaming thread, and the
// library calls the callbacks from inside the encoder's library calls on that same thread. No
// lock is held; the immediate context is shared with the compose device on that thread (it runs
// in multithread-protected mode).
//
// Ownership: the device and context are referenced while held; the surfaces stay the compose
// device's (no references) and must outlive the encoder's use of them. Memory ids made by an
// allocation stay valid until the library frees that response (FreeFrames) or Close (the encoder's
// destructor). The last response stays cached; an external decoder request that the cache covers
// receives that same response (the same memory-id array) as one more holder of it, and a response
// lives until each of its holders freed it: a Free by one holder leaves the frames of the others
// as they were.
//
// Failure: every callback returns a VRKStatus: 0, -2 null argument, -4 out of memory, -6 missing
// handle, -7 surface cannot be locked, -16 a request the prepared surfaces cannot serve. Failures
// are logged at level 3.

#include "compose/KVFrameMidDX11.h"
#include "dispatcher/VrkApi.h"

#include <windows.h>

#include <cstdint>
#include <vector>

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
struct ID3D11Buffer;

class KVFrameAllocatorDX11 {
public:
    KVFrameAllocatorDX11();
    ~KVFrameAllocatorDX11();
    KVFrameAllocatorDX11(const KVFrameAllocatorDX11&) = delete;
    KVFrameAllocatorDX11& operator=(const KVFrameAllocatorDX11&) = delete;

    // Keeps the immediate context and the device, with a reference on each (any previous pair is
    // released first).
    void Init(ID3D11DeviceContext* context, ID3D11Device* device);
    // Copies the surface lists (entry 0 of textures is the composed frame; stagingTextures entry for
    // entry) and resets both hand-out counters (every internal entry is free again).
    void SetSurfaces(ID3D11Texture2D* const* textures, ID3D11Texture2D* const* stagingTextures,
                     uint32_t textureCount, ID3D11Buffer* const* p8Surfaces, uint32_t p8Count);
    // Forgets the surface lists and releases the device and context.
    void Close();

    // The record handed to the library (pthis = this, the five static callbacks).
    vrkFrameAllocator* Record() { return &m_record; }

    // The library's callbacks, as plain members.
    VRKStatus AllocFrames(vrkFrameAllocRequest* request, vrkFrameAllocResponse* response);
    VRKStatus LockFrame(vrkMemId mid, vrkFrameData* frameData);
    VRKStatus UnlockFrame(vrkMemId mid, vrkFrameData* frameData);
    VRKStatus GetFrameHDL(vrkMemId mid, vrkHDL* handle);
    VRKStatus FreeFrames(vrkFrameAllocResponse* response);

    uint32_t TextureCount() const { return m_textureCount; }
    // Internal entries held by responses not yet freed.
    uint32_t InternalHandedOut() const { return m_nextInternal; }
    uint32_t P8Count() const { return m_p8Count; }
    uint32_t P8HandedOut() const { return m_nextP8; }

private:
    static VRKStatus Alloc_(void* pthis, vrkFrameAllocRequest* request, vrkFrameAllocResponse* response);
    static VRKStatus Lock_(void* pthis, vrkMemId mid, vrkFrameData* frameData);
    static VRKStatus Unlock_(void* pthis, vrkMemId mid, vrkFrameData* frameData);
    static VRKStatus GetHDL_(void* pthis, vrkMemId mid, vrkHDL* handle);
    static VRKStatus Free_(void* pthis, vrkFrameAllocResponse* response);

    VRKStatus _simple_alloc(vrkFrameAllocRequest* request, vrkFrameAllocResponse* response);
    // Frees the memory ids (and the array) of one response that was not handed out.
    static void FreeMids(vrkMemId* mids, uint16_t count);
    // The allocation that made the memory-id array `mids`, or null.
    struct Allocation;
    Allocation* FindAllocation(const vrkMemId* mids);
    // The lowest internal entry (1 .. m_textureCount - 1) no response holds, or 0.
    uint32_t FreeInternalEntry() const;

    vrkFrameAllocator m_record;
    ID3D11Device* m_pDevice;
    ID3D11DeviceContext* m_pContext;
    std::vector<ID3D11Texture2D*> m_textures;
    std::vector<ID3D11Texture2D*> m_stagingTextures;
    uint32_t m_textureCount;
    uint32_t m_nextInternal;              // internal entries held now
    std::vector<bool> m_internalTaken;    // per texture entry: held by a response
    std::vector<ID3D11Buffer*> m_p8Surfaces;
    uint32_t m_p8Count;
    uint32_t m_nextP8;
    vrkFrameAllocResponse m_cachedResponse;
    // Every memory-id array handed out, freed by its last holder's Free or by Close.
    struct Allocation {
        vrkMemId* mids;
        uint16_t count;
        uint32_t internalEntry;  // texture entry it holds, 0 for none
        uint32_t holders;        // responses handed out with this array and not yet freed
    };
    std::vector<Allocation> m_allocations;
};
