#include "Dxgi.h"
#include "EntryTimer.h"

#include <cwchar>
#include <vector>

#include "GfxState.h"

namespace kvgfx {
namespace {

// {5EED0000-0002-4000-8000-000000000002}: asks a stand-in adapter for itself.
const GUID kAdapterImplIid = {0x5EED0000, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};

struct AdapterSpec {
    uint32_t vendor, device, luid;
    const wchar_t* name;
};

std::vector<AdapterSpec> CurrentAdapters() {
    const AdapterSpec maker{KVGFX_MAKER_VENDOR_ID, KVGFX_MAKER_DEVICE_ID, 0x1001, L"Stand-in maker graphics adapter"};
    const AdapterSpec foreign{KVGFX_FOREIGN_VENDOR_ID, KVGFX_FOREIGN_DEVICE_ID, 0x2002, L"Stand-in foreign graphics adapter"};
    switch (AdapterList()) {
    case KVGFX_ADAPTERS_FOREIGN_FIRST: return {foreign, maker};
    case KVGFX_ADAPTERS_FOREIGN_ONLY: return {foreign};
    case KVGFX_ADAPTERS_NONE: return {};
    default: return {maker};
    }
}

class Factory final : public ComObject<Stub_IDXGIFactory1> {
public:
    Factory() : m_specs(CurrentAdapters()) { AddCount(KVGFX_COUNT_FACTORIES); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        const EntryTimer timer;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) ||
            riid == __uuidof(IDXGIFactory) || riid == __uuidof(IDXGIFactory1)) {
            AddRef();
            *out = static_cast<IDXGIFactory1*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { const EntryTimer timer; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetParent(REFIID, void** parent) override {
        const EntryTimer timer;
        if (parent) *parent = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** out) override {
        const EntryTimer timer;
        IDXGIAdapter1* a = nullptr;
        HRESULT hr = EnumAdapters1(index, &a);
        if (out) *out = a;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND, UINT) override { const EntryTimer timer; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetWindowAssociation(HWND* window) override {
        const EntryTimer timer;
        if (!window) return DXGI_ERROR_INVALID_CALL;
        *window = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** out) override {
        const EntryTimer timer;
        if (!out) return DXGI_ERROR_INVALID_CALL;
        *out = nullptr;
        if (index >= m_specs.size()) return DXGI_ERROR_NOT_FOUND;
        const AdapterSpec& s = m_specs[index];
        *out = new Adapter(this, s.vendor, s.device, s.luid, s.name);
        return S_OK;
    }
    WINBOOL STDMETHODCALLTYPE IsCurrent() override { const EntryTimer timer; return TRUE; }

private:
    std::vector<AdapterSpec> m_specs;
};

HRESULT CreateFactory(REFIID riid, void** out) {
    if (!out) return DXGI_ERROR_INVALID_CALL;
    *out = nullptr;
    HRESULT hr = FaultResult(KVGFX_FAULT_CREATE_FACTORY);
    if (FAILED(hr)) return hr;
    Factory* f = new Factory;
    hr = f->QueryInterface(riid, out);
    f->Release();
    return hr;
}

} // namespace

Adapter::Adapter(IDXGIFactory1* factory, uint32_t vendor, uint32_t device, uint32_t luidLow,
                 const wchar_t* name)
    : m_factory(factory), m_vendor(vendor) {
    wcsncpy(m_desc.Description, name, 127);
    m_desc.VendorId = vendor;
    m_desc.DeviceId = device;
    m_desc.SubSysId = 0;
    m_desc.Revision = 1;
    m_desc.DedicatedVideoMemory = size_t(512) << 20;
    m_desc.SharedSystemMemory = size_t(1024) << 20;
    m_desc.AdapterLuid.LowPart = luidLow;
    m_desc.AdapterLuid.HighPart = 0;
    m_desc.Flags = 0;
}

bool Adapter::isMaker() const { return m_vendor == KVGFX_MAKER_VENDOR_ID; }

Adapter* Adapter::From(IUnknown* unknown) {
    if (!unknown) return nullptr;
    void* p = nullptr;
    if (FAILED(unknown->QueryInterface(kAdapterImplIid, &p)) || !p) return nullptr;
    Adapter* a = static_cast<Adapter*>(p);
    a->Release();
    return a;
}

HRESULT STDMETHODCALLTYPE Adapter::QueryInterface(REFIID riid, void** out) {
    const EntryTimer timer;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == kAdapterImplIid) {
        AddRef();
        *out = this;
        return S_OK;
    }
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) ||
        riid == __uuidof(IDXGIAdapter) || riid == __uuidof(IDXGIAdapter1)) {
        AddRef();
        *out = static_cast<IDXGIAdapter1*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE Adapter::SetPrivateData(REFGUID, UINT, const void*) { const EntryTimer timer; return S_OK; }

HRESULT STDMETHODCALLTYPE Adapter::GetParent(REFIID riid, void** parent) {
    const EntryTimer timer;
    if (!parent) return DXGI_ERROR_INVALID_CALL;
    return m_factory->QueryInterface(riid, parent);
}

HRESULT STDMETHODCALLTYPE Adapter::EnumOutputs(UINT, IDXGIOutput** out) {
    const EntryTimer timer;
    if (out) *out = nullptr;
    return DXGI_ERROR_NOT_FOUND;
}

HRESULT STDMETHODCALLTYPE Adapter::GetDesc(DXGI_ADAPTER_DESC* desc) {
    const EntryTimer timer;
    if (!desc) return E_INVALIDARG;
    static_assert(sizeof(DXGI_ADAPTER_DESC) <= sizeof(DXGI_ADAPTER_DESC1), "desc prefix");
    memcpy(desc, &m_desc, sizeof(*desc));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Adapter::CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) {
    const EntryTimer timer;
    return DXGI_ERROR_UNSUPPORTED;
}

HRESULT STDMETHODCALLTYPE Adapter::GetDesc1(DXGI_ADAPTER_DESC1* desc) {
    const EntryTimer timer;
    if (!desc) return E_INVALIDARG;
    *desc = m_desc;
    return S_OK;
}

Adapter* CreateDefaultAdapter() {
    Factory* f = new Factory;  // internal: no factory fault, but counted
    IDXGIAdapter1* a = nullptr;
    f->EnumAdapters1(0, &a);
    f->Release();
    return static_cast<Adapter*>(a);
}

} // namespace kvgfx

using namespace kvgfx;

extern "C" HRESULT WINAPI CreateDXGIFactory(REFIID riid, void** factory) {
    const EntryTimer timer;
    return CreateFactory(riid, factory);
}

extern "C" HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void** factory) {
    const EntryTimer timer;
    return CreateFactory(riid, factory);
}
