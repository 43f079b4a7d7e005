#pragma once
// DisplayConfigApi: the one table through which display control reaches the Windows
// display-configuration calls (GetDisplayConfigBufferSizes, QueryDisplayConfig, SetDisplayConfig,
// DisplayConfigGetDeviceInfo) and the mode enumeration (EnumDisplaySettingsW). It holds the
// system's functions unless another table is installed: a display whose modes change cannot be
// had from every platform (Wine's SetDisplayConfig succeeds and changes nothing), so a test
// installs a table that plays one.
//
// The installed table is a process-wide pointer read by every display-control call. Install a
// table only while no display-control call runs (there is no lock); the table must outlive its
// use. Nothing here fails.

#include <windows.h>

struct DisplayConfigApi {
    LONG(WINAPI* getBufferSizes)(UINT32 flags, UINT32* pathCount, UINT32* modeCount);
    LONG(WINAPI* query)(UINT32 flags, UINT32* pathCount, DISPLAYCONFIG_PATH_INFO* paths, UINT32* modeCount,
                        DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology);
    LONG(WINAPI* set)(UINT32 pathCount, DISPLAYCONFIG_PATH_INFO* paths, UINT32 modeCount,
                      DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags);
    LONG(WINAPI* getDeviceInfo)(DISPLAYCONFIG_DEVICE_INFO_HEADER* request);
    BOOL(WINAPI* enumSettings)(LPCWSTR device, DWORD mode, DEVMODEW* settings);
};

// The table of the system's functions.
const DisplayConfigApi& SystemDisplayConfigApi();
// The table display control calls now.
const DisplayConfigApi& CurrentDisplayConfigApi();
// Installs `api` (null: the system's table again) and returns the table it replaces.
const DisplayConfigApi* InstallDisplayConfigApi(const DisplayConfigApi* api);
