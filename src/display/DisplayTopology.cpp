#include "display/DisplayTopology.h"

#include "display/CompatibleModes.h"
#include "display/DisplayConfigApi.h"
#include "display/DisplayLog.h"
#include "display/DisplayPaths.h"
#include "display/KavuDisplayId.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

// Flags of the resolution change: use the supplied configuration, apply it, no optimisation,
// save it to the database and let Windows adjust what it must (0x7A0).
constexpr UINT32 kSetSuppliedFlags =
    SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_NO_OPTIMIZATION | SDC_SAVE_TO_DATABASE | SDC_ALLOW_CHANGES;

// The Initdone lock: created for the module, waited on by nobody.
HANDLE g_initdoneLock = nullptr;

// The stalled-reference mode and orientation. Nothing in this system sets them.
struct StalledReference {
    uint32_t width;
    uint32_t height;
    int32_t orientation;
};
StalledReference g_stalledReference = {0, 0, 0};

// 0 when the current mode and orientation equal the stalled reference, 1 otherwise.
int CompareWithStalledReference(const DisplayMode& mode, int32_t orientation)
{
    return (mode.width == g_stalledReference.width && mode.height == g_stalledReference.height &&
            orientation == g_stalledReference.orientation)
               ? 0
               : 1;
}

// The path and mode arrays of one QueryDisplayConfig call; frees what it holds.
struct DisplayConfigArrays {
    DISPLAYCONFIG_PATH_INFO* paths = nullptr;
    DISPLAYCONFIG_MODE_INFO* modes = nullptr;
    UINT32 pathCount = 0;
    UINT32 modeCount = 0;

    DisplayConfigArrays() = default;
    DisplayConfigArrays(const DisplayConfigArrays&) = delete;
    DisplayConfigArrays& operator=(const DisplayConfigArrays&) = delete;
    ~DisplayConfigArrays()
    {
        std::free(paths);
        std::free(modes);
    }

    // Sizes, allocation and query: 0, -2, -3, -4, -5.
    int32_t Query(UINT32 flags, DISPLAYCONFIG_TOPOLOGY_ID* topology)
    {
        if (CurrentDisplayConfigApi().getBufferSizes(flags, &pathCount, &modeCount) != ERROR_SUCCESS) {
            return -2;
        }
        // calloc of 0 elements may answer null: keep one element so that a zero count still
        // holds a valid (unused) array.
        paths = static_cast<DISPLAYCONFIG_PATH_INFO*>(std::calloc(pathCount ? pathCount : 1, sizeof(*paths)));
        if (paths == nullptr) {
            return -4;
        }
        modes = static_cast<DISPLAYCONFIG_MODE_INFO*>(std::calloc(modeCount ? modeCount : 1, sizeof(*modes)));
        if (modes == nullptr) {
            return -5;
        }
        if (CurrentDisplayConfigApi().query(flags, &pathCount, paths, &modeCount, modes, topology) != ERROR_SUCCESS) {
            return -3;
        }
        return 0;
    }
};

template <typename T>
T* CopyArray(const T* source, UINT32 count)
{
    T* copy = static_cast<T*>(std::malloc((count ? count : 1) * sizeof(T)));
    if (copy != nullptr && count != 0) {
        std::memcpy(copy, source, count * sizeof(T));
    }
    return copy;
}

}  // namespace

int32_t IsKavuSourceZero(DisplayDetails* details, wchar_t name[kDisplayNameChars])
{
    details->kavuPresent = 0;
    details->otherPresent = 0;

    DisplayConfigArrays config;
    DISPLAYCONFIG_TOPOLOGY_ID topology = static_cast<DISPLAYCONFIG_TOPOLOGY_ID>(0);
    const int32_t status = config.Query(QDC_DATABASE_CURRENT, &topology);
    if (status != 0) {
        return status;
    }
    details->topologyId = static_cast<uint32_t>(topology);

    CollectDisplayDetails(
        config.paths, config.pathCount, config.modes, config.modeCount, KavuDisplayId, details,
        [name](const DISPLAYCONFIG_PATH_INFO& path, const DISPLAYCONFIG_SOURCE_MODE* source) {
            if (path.sourceInfo.id == 0) {
                VIZ_LOG("IsKavuSourceZero: Kavu is source zero");
            } else if (path.sourceInfo.id == 1) {
                VIZ_LOG("IsKavuSourceZero: Kavu is source 1");
            }
            VIZ_LOG("position is %d and %d", source != nullptr ? static_cast<int>(source->position.x) : 0,
                    source != nullptr ? static_cast<int>(source->position.y) : 0);

            DISPLAYCONFIG_SOURCE_DEVICE_NAME sourceName = {};
            sourceName.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
            sourceName.header.size = sizeof(sourceName);
            sourceName.header.adapterId = path.sourceInfo.adapterId;
            sourceName.header.id = path.sourceInfo.id;
            if (CurrentDisplayConfigApi().getDeviceInfo(&sourceName.header) == ERROR_SUCCESS) {
                std::memcpy(name, sourceName.viewGdiDeviceName, kDisplayNameChars * sizeof(wchar_t));
                // The name is handed to EnumDisplaySettingsW: it must end inside its buffer.
                name[kDisplayNameChars - 1] = L'\0';
            }
        });
    return 0;
}

int32_t SetDisplayDetails(uint32_t width, uint32_t height, const uint32_t* topologyFlags)
{
    VIZ_LOG("in setdisplaydetails");

    DisplayConfigArrays config;
    const int32_t status = config.Query(QDC_ALL_PATHS, nullptr);
    if (status != 0) {
        return status;
    }

    const UINT32 examined =
        config.pathCount < kModeChangePathsExamined ? config.pathCount : kModeChangePathsExamined;
    for (UINT32 i = 0; i < examined; ++i) {
        DISPLAYCONFIG_TARGET_DEVICE_NAME targetName = {};
        targetName.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
        targetName.header.size = sizeof(targetName);
        targetName.header.adapterId = config.paths[i].targetInfo.adapterId;
        targetName.header.id = config.paths[i].targetInfo.id;
        if (CurrentDisplayConfigApi().getDeviceInfo(&targetName.header) != ERROR_SUCCESS) {
            return -4;
        }
    }

    UINT32 pathIndex = 0;
    UINT32 sourceModeIndex = 0;
    if (!FindKavuPathForModeChange(config.paths, config.pathCount, config.modes, config.modeCount, KavuDisplayId,
                                   &pathIndex, &sourceModeIndex)) {
        VIZ_LOG("Borin:SetDisplayDetails: Kavu is not in Mix");
        return -7;
    }

    DISPLAYCONFIG_MODE_INFO* modes = CopyArray(config.modes, config.modeCount);
    if (modes == nullptr) {
        return -8;
    }
    DISPLAYCONFIG_PATH_INFO* paths = CopyArray(config.paths, config.pathCount);
    if (paths == nullptr) {
        std::free(modes);
        return -9;
    }

    ApplyKavuModeChange(paths, modes, pathIndex, sourceModeIndex, width, height);
    const LONG result =
        CurrentDisplayConfigApi().set(config.pathCount, paths, config.modeCount, modes, kSetSuppliedFlags);

    if (topologyFlags != nullptr) {
        VIZ_LOG("Setdisplaydetails: valid topo received");
        CurrentDisplayConfigApi().set(0, nullptr, 0, nullptr, *topologyFlags | SDC_APPLY);
    }

    std::free(paths);
    std::free(modes);
    if (result != ERROR_SUCCESS) {
        VIZ_LOG_LEVEL(3, "SetDisplayDetails - Borin:Error:Setdisplaydetails:SetDisplayConfig failed");
        return static_cast<int32_t>(result);
    }
    return 0;
}

void SetNotifyClone()
{
    VIZ_LOG("In SetNotifyClone");
    if (CurrentDisplayConfigApi().set(0, nullptr, 0, nullptr, SDC_TOPOLOGY_CLONE | SDC_APPLY) != ERROR_SUCCESS) {
        VIZ_LOG_LEVEL(3, "SetNotifyClone - Borin:ERROR:KVSOURCE: pfnSetDisplayDetails failed in SetNotifyClone()");
    }
}

int32_t CCD_DisplayConfig_Menu(DisplayMode* mode, int32_t* orientation, const uint32_t* topologyFlags,
                               int32_t operation)
{
    wchar_t* name = static_cast<wchar_t*>(std::calloc(kDisplayNameChars, sizeof(wchar_t)));
    if (name == nullptr) {
        return -1;
    }
    int32_t result = 10;
    if (operation == kDisplayMenuRead) {
        DisplayDetails details = {};
        result = IsKavuSourceZero(&details, name);
        if (result != 0) {
            VIZ_LOG_LEVEL(3, "CCD_DisplayConfig_Menu - ERROR: pfnGetDisplayDetails failed");
        }
        DEVMODEW settings = {};
        settings.dmSize = sizeof(settings);
        if (!CurrentDisplayConfigApi().enumSettings(name, ENUM_CURRENT_SETTINGS, &settings)) {
            VIZ_LOG_LEVEL(3,
                          "CCD_DisplayConfig_Menu - ERROR:(pfnGetDisplayDetails )EnumDisplaySettings failed , Kavu "
                          "display status is %d",
                          static_cast<int>(details.kavuPresent));
            settings = DEVMODEW{};
        }
        mode->width = settings.dmPelsWidth;
        mode->height = settings.dmPelsHeight;
        mode->bitsPerPixel = settings.dmBitsPerPel;
        if (orientation != nullptr) {
            *orientation = static_cast<int32_t>(settings.dmDisplayOrientation);
        }
    } else if (operation == kDisplayMenuSet) {
        result = SetDisplayDetails(mode->width, mode->height, topologyFlags);
        if (result != 0) {
            VIZ_LOG_LEVEL(3, "CCD_DisplayConfig_Menu - ERROR:pfnSetDisplayDetails failed");
        }
    }
    std::free(name);
    return result;
}

DisplayMode GetCurrentMode()
{
    DisplayMode mode = {0, 0, 0};
    CCD_DisplayConfig_Menu(&mode, nullptr, nullptr, kDisplayMenuRead);
    return mode;
}

int32_t GetCurrentRotation()
{
    DisplayMode mode = {0, 0, 0};
    int32_t orientation = 0;
    CCD_DisplayConfig_Menu(&mode, &orientation, nullptr, kDisplayMenuRead);
    return orientation;
}

int IsModeKavuCompatible(uint32_t width, uint32_t height, uint32_t bitsPerPixel)
{
    const int32_t orientation = GetCurrentRotation();
    bool swapped = false;
    const int answer =
        ModeMatchesCompatibleTable(KavuCompatibleModes, width, height, bitsPerPixel, orientation, &swapped);
    if (swapped) {
        VIZ_LOG_LEVEL(6,
                      "IsModeKavuCompatible - Adjusting co-ords since screen seems to be rotated - new (w,h) = "
                      "(%ld, %ld)",
                      static_cast<long>(height), static_cast<long>(width));
    }
    return answer;
}

int IsCurrentModeKavuCompatible()
{
    const DisplayMode mode = GetCurrentMode();
    return IsModeKavuCompatible(mode.width, mode.height, mode.bitsPerPixel);
}

int getNextResolution(int index, uint32_t* width, uint32_t* height, uint32_t* bitsPerPixel)
{
    if (width == nullptr || height == nullptr || bitsPerPixel == nullptr) {
        return -1;
    }
    if (index < 0 || index >= kCompatibleModeSlots) {
        return -2;
    }
    const int32_t rotation = GetCurrentRotation();
    bool written = false;
    const int next = NextResolutionAt(KavuCompatibleModes, index, rotation, width, height, bitsPerPixel, &written);
    if (written) {
        if (rotation == kOrientation90 || rotation == kOrientation270) {
            VIZ_LOG_LEVEL(6, "getNextResolution - getNextResolution: 90/270 - (w,h) = (%ld, %ld)",
                          static_cast<long>(*width), static_cast<long>(*height));
        } else {
            VIZ_LOG_LEVEL(6, "getNextResolution - getNextResolution: 0/180 - (w,h) = (%ld, %ld)",
                          static_cast<long>(*width), static_cast<long>(*height));
        }
    }
    return next;
}

int32_t SetDisplayResolution(uint32_t width, uint32_t height, uint32_t bitsPerPixel)
{
    DisplayMode mode = {width, height, bitsPerPixel};
    return CCD_DisplayConfig_Menu(&mode, nullptr, nullptr, kDisplayMenuSet);
}

int SwitchToKavuCompatibleMode()
{
    int result = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    int index = getNextResolution(0, &width, &height, &bitsPerPixel);
    while (width != 0 && height != 0) {
        if (SetDisplayResolution(width, height, bitsPerPixel) == 0) {
            const DisplayMode current = GetCurrentMode();
            if (current.width == width && current.height == height) {
                VIZ_LOG("SwitchToKavuCompatibleMode:Resolution change cross checked");
                result = 1;
                break;
            }
            VIZ_LOG("Borin:Error:SwitchToKavuCompatibleMode:CCD set the wrong resolution");
        }
        index = getNextResolution(index, &width, &height, &bitsPerPixel);
        if (index <= 0) {
            break;
        }
    }
    return result;
}

int IsCurrentModeFirstCompatible()
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    if (getNextResolution(0, &width, &height, &bitsPerPixel) <= 0) {
        return 0;
    }
    const DisplayMode current = GetCurrentMode();
    return current == DisplayMode{width, height, bitsPerPixel} ? 1 : 0;
}

int IsKavuInTheMix()
{
    wchar_t* name = static_cast<wchar_t*>(std::calloc(kDisplayNameChars, sizeof(wchar_t)));
    if (name == nullptr) {
        return 0;
    }
    Sleep(2000);
    DisplayDetails details = {};
    const int32_t status = IsKavuSourceZero(&details, name);
    std::free(name);
    if (status != 0) {
        VIZ_LOG_LEVEL(3, "IsKavuInTheMix - ERROR:IsKavuInTheMix:Getdisplaydetails failed");
        return 0;
    }
    return details.kavuPresent == 1 ? 1 : 0;
}

void RefreshModeStalled()
{
    DisplayMode mode = {0, 0, 0};
    int32_t orientation = 0;
    CCD_DisplayConfig_Menu(&mode, &orientation, nullptr, kDisplayMenuRead);
    GetCurrentRotation();
    // Whether a stalled mode is detected is not settled; the comparison runs and its answer is
    // not kept (the control query for a stalled mode answers 0).
    static_cast<void>(CompareWithStalledReference(mode, orientation));
}

void dumpCurrentMode()
{
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) {
        VIZ_LOG_LEVEL(3, "dumpCurrentMode - GetDC returned null\n");
        return;
    }
    const int refresh = GetDeviceCaps(screen, VREFRESH);
    ReleaseDC(nullptr, screen);
    const DisplayMode mode = GetCurrentMode();
    VIZ_LOG_LEVEL(6, "dumpCurrentMode - Current Mode Info: %d x %d, freq = %d, bpp = %d\n",
                  static_cast<int>(mode.width), static_cast<int>(mode.height), refresh,
                  static_cast<int>(mode.bitsPerPixel));
}

void InitLocks()
{
    g_initdoneLock = CreateMutexW(nullptr, FALSE, nullptr);
    if (g_initdoneLock == nullptr) {
        VIZ_LOG_LEVEL(3, "InitLocks - Initdone_lock creation failure. errCode = 0x%x",
                      static_cast<unsigned>(GetLastError()));
    }
}

void UninitLocks()
{
    if (g_initdoneLock != nullptr) {
        CloseHandle(g_initdoneLock);
        g_initdoneLock = nullptr;
    }
}
