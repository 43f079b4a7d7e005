#pragma once
// CKavuComposeDevice: the graphics driver's private compose service on the Direct3D 9 transport.
// Given a target surface, the service composes the current desktop into it as NV12 and reports
// whether the composed content is protected. This class opens the auxiliary device (its base) on
// a Direct3D 9 device, requires the compose GUID among the driver's accelerators, checks the
// largest compose size, creates the service, runs the set-up exchange (codes 0x100 to 0x103) and
// then runs one compose pass per frame (BeginFrame on the target, code 0x104, EndFrame).
//
// States: closed, then opened (compose GUID found), then running (service created). Initialize
// drives both in one call; Close destroys the service and frees the buffers but leaves the flags;
// nothing but destruction returns it to closed.
//
// Ownership: the device and device manager given to OpenOnDevice are kept without a reference
// (the Direct3D 9 manager owns them). The records of codes 0x100, 0x101 (with its two arrays,
// whose addresses are kept apart from the record the driver writes) and of function 8 are owned
// and freed by Close.
//
// Threads: used only by the thread that owns the hardware video processor: set-up during the
// pin's pre-run initialisation, compose passes on the streaming thread; no lock.
//
// Failure: HRESULTs. Every step of Initialize maps its failure to E_FAIL without a message. In a
// compose pass, begin and end failures are logged and do not decide the pass; an execute failure
// is logged with its code and gives E_FAIL. A fault inside the driver reaches this class as
// E_UNEXPECTED from the base's Execute.

#include "compose/ComposeFormatStore.h"
#include "compose/ComposeServiceRecords.h"
#include "compose/VeloqAuxiliaryDevice.h"

#include <cstdint>

class CKavuComposeDevice : public CVeloqAuxiliaryDevice {
public:
    CKavuComposeDevice();
    ~CKavuComposeDevice();

    // The whole open sequence; S_OK or E_FAIL. `device` may be null: the device kept earlier is used.
    HRESULT Initialize(IDirect3DDevice9* device, IDirect3DDeviceManager9* deviceManager, uint32_t format,
                       uint32_t width, uint32_t height);
    HRESULT SetComposeGuid();
    HRESULT OpenOnDevice(const GUID* guid, IDirect3DDevice9* device, IDirect3DDeviceManager9* deviceManager);
    HRESULT OpenOnCurrentDevice(const GUID* guid);
    HRESULT QueryComposeCaps(uint32_t width, uint32_t height);
    HRESULT CreateComposeService(uint32_t format, uint32_t width, uint32_t height);
    HRESULT QueryComposeFormatCount();
    HRESULT QueryComposeFormats();
    HRESULT InitComposeState();

    // One compose pass: Begin on the target, Execute with code 0x104 and the 24-byte record, End.
    HRESULT KavuComposeBegin(IDirect3DSurface9* target);
    HRESULT KavuComposeExecute(uint32_t function, ComposeExecuteParams* record);
    HRESULT KavuComposeEnd();

    // `count` surfaces (count - 1 back buffers) through the video service, as decoder render
    // targets in D3DPOOL_DEFAULT; any failure gives E_FAIL.
    HRESULT CreateSurfaces(IDirect3DSurface9** surfaces, uint32_t format, uint32_t width, uint32_t height,
                           uint32_t count);
    HRESULT CreateNV12Surfaces(IDirect3DSurface9** surfaces, uint32_t width, uint32_t height, uint32_t count);

    // Destroys the service (code 9) and frees the owned records.
    void Close();

    IDirect3DDevice9* GetDevice() const { return m_pDevice; }
    IDirect3DDeviceManager9* GetDeviceManager() const { return m_pDeviceManager; }
    bool IsOpened() const { return m_opened != 0; }
    bool IsRunning() const { return m_running != 0; }

private:
    HRESULT Open(const GUID* guid);

    uint32_t m_opened;
    uint32_t m_running;
    IDirect3DDevice9* m_pDevice;
    IDirect3DDeviceManager9* m_pDeviceManager;
    GUID m_composeGuid;
    ComposeFormatStore m_formatStore;  // the 0x100 and 0x101 buffers
    ComposeCreateBlock* m_pCreateBlock;
};

// The module's process-wide compose device, constructed when the module loads and destroyed when
// it unloads. Nothing opens it.
extern CKavuComposeDevice g_kavuComposeDevice;
