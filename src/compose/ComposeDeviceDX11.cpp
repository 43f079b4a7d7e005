#include "compose/ComposeDeviceDX11.h"

#include "compose/ComposeServiceDX11.h"
#include "compose/VideoEncDeviceDX11.h"
#include "compose/VideoWindowDX11.h"
#include "core/Log.h"
#include "core/TraceProvider.h"

namespace {

uint32_t RoundUp16(uint32_t value)
{
    return (value + 15u) & ~15u;
}

} // namespace

CComposeDeviceDX11::CComposeDeviceDX11()
    : m_window(nullptr), m_service(nullptr), m_encodeDevice(nullptr), m_initialized(0)
{
}

CComposeDeviceDX11::~CComposeDeviceDX11()
{
    m_initialized = 0;
    delete m_encodeDevice;
    m_encodeDevice = nullptr;
    delete m_service;
    m_service = nullptr;
    delete m_window;
    m_window = nullptr;
}

HRESULT CComposeDeviceDX11::Init(void* /*reserved*/, uint32_t width, uint32_t height)
{
    if (m_initialized == 1) {
        return S_OK;
    }
    const uint32_t w = RoundUp16(width);
    const uint32_t h = RoundUp16(height);
    KV_LOG(6, "CComposeDeviceDX11::Init - Width %ld x Height %ld / Adj Width %ld x Adj Height %ld ",
           static_cast<long>(width), static_cast<long>(height), static_cast<long>(w), static_cast<long>(h));

    // A partial set-up of an earlier failed Init is replaced, not leaked.
    delete m_encodeDevice;
    delete m_service;
    delete m_window;
    m_window = new CVideoWindowDX11();
    m_service = new CComposeServiceDX11();
    m_encodeDevice = new CVideoEncDeviceDX11(m_window);

    if (FAILED(m_window->CreateDecoder(nullptr, w, h))) {
        return E_FAIL;
    }
    if (FAILED(m_service->Init(m_window, m_encodeDevice))) {
        return E_FAIL;
    }
    m_initialized = 1;
    return S_OK;
}

HRESULT CComposeDeviceDX11::Compose(ID3D11Texture2D** surface, uint32_t* encrypted, KVFrameMidDX11** memId)
{
    if (m_initialized != 1 || m_service == nullptr) {
        return E_FAIL;
    }
    const HRESULT hr = m_service->Compose(0, surface, encrypted, memId);
    return FAILED(hr) ? E_FAIL : S_OK;
}

ID3D11Device* CComposeDeviceDX11::GetDevice() const
{
    return (m_initialized == 1 && m_window != nullptr) ? m_window->Device() : nullptr;
}

ID3D11DeviceContext* CComposeDeviceDX11::GetContext() const
{
    return (m_initialized == 1 && m_window != nullptr) ? m_window->Context() : nullptr;
}

HRESULT CComposeDeviceDX11::GetSurfaces(ID3D11Texture2D** targets, ID3D11Texture2D** staging,
                                        const uint32_t* capacity, ID3D11Buffer** p8, const uint32_t* p8Capacity)
{
    if (m_initialized != 1 || m_window == nullptr) {
        return E_FAIL;
    }
    return m_window->GetSurfaces(targets, staging, capacity, p8, p8Capacity);
}

HRESULT CComposeDeviceDX11::GetDeviceAndContext(ID3D11Device** device, ID3D11DeviceContext** context)
{
    if (m_initialized != 1 || m_window == nullptr) {
        return E_FAIL;
    }
    return m_window->GetDevice(device, context);
}

int InitComposeTrace()
{
    return static_cast<int>(
        TraceProviderRegister(&TraceProviderGuid, &TraceControlCallback, &g_TraceContext, &g_TraceRegHandle));
}

int UninitComposeTrace()
{
    TraceProviderUnregister(&g_TraceRegHandle);
    return 0;
}
