#include "dispatcher/AdapterIds.h"

#include "core/SystemLibrary.h"

#include <dxgi.h>

namespace VRK {

DXDevice::~DXDevice() {
  m_unset = 0;
  m_vendorId = 0;
  m_deviceId = 0;
  m_unset64 = 0;
  m_luid = 0;
  if (m_module) {
    FreeLibrary(m_module);
    m_module = nullptr;
  }
}

DXGI1Device::~DXGI1Device() { Close(); }

void DXGI1Device::Close() {
  if (m_adapter) {
    m_adapter->Release();
    m_adapter = nullptr;
  }
  if (m_factory) {
    m_factory->Release();
    m_factory = nullptr;
  }
}

bool DXGI1Device::Init(uint32_t adapterIndex) {
  Close();
  if (!m_module) m_module = ptk::LoadSystemLibrary(L"dxgi.dll");
  if (!m_module) return true;  // no DXGI on this system: the identifiers stay 0

  typedef HRESULT(WINAPI * CreateFactory1Fn)(REFIID, void**);
  auto create = reinterpret_cast<CreateFactory1Fn>(
      reinterpret_cast<void*>(GetProcAddress(m_module, "CreateDXGIFactory1")));
  if (!create) return false;
  static const IID kIIDFactory1 = {0x770AAE78, 0xF26F, 0x4DBA, {0xA8, 0x29, 0x25, 0x3C, 0x83, 0xD1, 0xB3, 0x87}};
  if (FAILED(create(kIIDFactory1, reinterpret_cast<void**>(&m_factory))) || !m_factory) {
    m_factory = nullptr;
    return false;
  }

  uint32_t count = 0;
  for (UINT i = 0;; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    if (FAILED(m_factory->EnumAdapters1(i, &adapter)) || !adapter) break;
    ++count;
    if (i == adapterIndex && !m_adapter) {
      m_adapter = adapter;
    } else {
      adapter->Release();
    }
  }
  if (adapterIndex >= count || !m_adapter) return false;

  DXGI_ADAPTER_DESC1 desc = {};
  if (FAILED(m_adapter->GetDesc1(&desc))) return false;
  m_vendorId = desc.VendorId;
  m_deviceId = desc.DeviceId;
  m_luid = (uint64_t(uint32_t(desc.AdapterLuid.HighPart)) << 32) | desc.AdapterLuid.LowPart;
  return true;
}

}  // namespace VRK

bool VRKAdapterIds::Query(uint32_t adapterIndex) {
  unset = 0;
  vendorId = 0;
  deviceId = 0;
  VRK::DXGI1Device device;
  const bool ok = device.Init(adapterIndex);
  if (ok) {
    unset = device.Unset();
    vendorId = device.VendorId();
    deviceId = device.DeviceId();
  }
  return ok;
}
