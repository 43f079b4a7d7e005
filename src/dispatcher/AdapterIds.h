#pragma once
// The adapter probe of the library search: reads the PCI vendor and device identifiers of the
// graphics adapter with a given index through DXGI. A probe object lives for one query only
// ("dxgi.dll" is loaded from the system folder and freed on every query); it runs on the VRKInit
// caller's thread under the dispatcher lock. Failure shows as false; when the system has no DXGI
// library at all the probe succeeds with identifiers 0.

#include <windows.h>

#include <cstdint>

struct IDXGIFactory1;
struct IDXGIAdapter1;

namespace VRK {

// Abstract adapter probe: holds the system module it loaded and the identifiers it read.
class DXDevice {
 public:
  DXDevice() = default;
  virtual ~DXDevice();
  virtual bool Init(uint32_t adapterIndex) = 0;
  virtual void Close() = 0;

  uint32_t Unset() const { return m_unset; }
  uint32_t VendorId() const { return m_vendorId; }
  uint32_t DeviceId() const { return m_deviceId; }
  uint64_t AdapterLuid() const { return m_luid; }

  DXDevice(const DXDevice&) = delete;
  DXDevice& operator=(const DXDevice&) = delete;

 protected:
  HMODULE m_module = nullptr;
  uint32_t m_unset = 0;  // nothing sets it; copied into VRKAdapterIds as it is
  uint32_t m_vendorId = 0;
  uint32_t m_deviceId = 0;
  uint64_t m_unset64 = 0;
  uint64_t m_luid = 0;
};

// The DXGI 1.1 probe: a factory and the adapter chosen by index.
class DXGI1Device : public DXDevice {
 public:
  DXGI1Device() = default;
  ~DXGI1Device() override;
  bool Init(uint32_t adapterIndex) override;
  void Close() override;

 private:
  IDXGIFactory1* m_factory = nullptr;
  IDXGIAdapter1* m_adapter = nullptr;
};

}  // namespace VRK

// The identifiers the registry search matches against.
struct VRKAdapterIds {
  uint32_t unset = 0;
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;

  // Reads the identifiers of adapter adapterIndex; false when it cannot be probed.
  bool Query(uint32_t adapterIndex);
};
