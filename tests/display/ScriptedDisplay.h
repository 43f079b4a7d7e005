#pragma once
// A display that a test scripts, installed as display control's display-configuration table
// while it lives: two display paths (path 0 feeds target kKavuTarget from source 0,
// "\\.\DISPLAY1"; path 1, when present, target kOtherTarget from source 1, "\\.\DISPLAY2"), the
// mode of each source in desktop coordinates, the screen's orientation, which modes stick when
// SetDisplayConfig asks for them, and the result each call answers. It records every
// SetDisplayConfig call with copies of the arrays it was given, so a test can compare them with
// what it queried.
//
// One instance at a time, on the test's thread; the table's functions reach it through a static
// pointer.
#include "display/DisplayConfigApi.h"
#include "display/DisplayTypes.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace displaytest {

constexpr UINT32 kKavuTarget = 0x1100;
constexpr UINT32 kOtherTarget = 0x2200;
const LUID kAdapter = {0x77, 0};

// The script of a display: its paths and modes, what sticks, what fails. Build gives the
// database that QueryDisplayConfig answers for it.
struct DisplayScript {
    DisplayMode kavuMode = {1024, 768, 32};   // source of path 0, desktop coordinates
    DisplayMode otherMode = {1920, 1080, 32}; // source of path 1
    bool otherPath = true;
    int32_t orientation = 0;                  // DEVMODEW dmDisplayOrientation of every source
    bool everyModeSticks = false;
    std::vector<DisplayMode> modesThatStick;  // width and height as SetDisplayConfig gets them
    // Modes that Windows changes into another when it applies them (first: asked, second: got).
    std::vector<std::pair<DisplayMode, DisplayMode>> adjustments;
    LONG sizesResult = ERROR_SUCCESS;
    LONG queryResult = ERROR_SUCCESS;
    LONG sourceNameResult = ERROR_SUCCESS;
    LONG targetNameResult = ERROR_SUCCESS;
    LONG setResult = ERROR_SUCCESS;           // supplied configurations
    LONG topologyResult = ERROR_SUCCESS;      // topology-only requests
    BOOL enumResult = TRUE;

    UINT32 PathCount() const { return otherPath ? 2 : 1; }

    // The database as QueryDisplayConfig answers it now.
    void Build(std::vector<DISPLAYCONFIG_PATH_INFO>* paths, std::vector<DISPLAYCONFIG_MODE_INFO>* modes) const
    {
        paths->assign(PathCount(), DISPLAYCONFIG_PATH_INFO{});
        modes->assign(PathCount() * 2, DISPLAYCONFIG_MODE_INFO{});
        for (UINT32 i = 0; i < PathCount(); ++i) {
            const DisplayMode& m = i == 0 ? kavuMode : otherMode;
            DISPLAYCONFIG_PATH_INFO& p = (*paths)[i];
            p.flags = DISPLAYCONFIG_PATH_ACTIVE;
            p.sourceInfo.adapterId = kAdapter;
            p.sourceInfo.id = i;
            p.sourceInfo.modeInfoIdx = 2 * i;
            p.targetInfo.adapterId = kAdapter;
            p.targetInfo.id = i == 0 ? kKavuTarget : kOtherTarget;
            p.targetInfo.modeInfoIdx = 2 * i + 1;
            p.targetInfo.rotation = static_cast<DISPLAYCONFIG_ROTATION>(orientation + 1);
            DISPLAYCONFIG_MODE_INFO& source = (*modes)[2 * i];
            source.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
            source.id = i;
            source.adapterId = kAdapter;
            source.sourceMode.width = m.width;
            source.sourceMode.height = m.height;
            source.sourceMode.pixelFormat = DISPLAYCONFIG_PIXELFORMAT_32BPP;
            source.sourceMode.position.x = i == 0 ? 0 : LONG(kavuMode.width);
            DISPLAYCONFIG_MODE_INFO& target = (*modes)[2 * i + 1];
            target.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
            target.id = p.targetInfo.id;
            target.adapterId = kAdapter;
            target.targetMode.targetVideoSignalInfo.activeSize.cx = m.width;
            target.targetMode.targetVideoSignalInfo.activeSize.cy = m.height;
        }
    }

};

class ScriptedDisplay : public DisplayScript {
public:
    struct SetCall {
        UINT32 flags = 0;
        UINT32 pathCount = 0;
        UINT32 modeCount = 0;
        bool hasArrays = false;
        bool arraysAreCopies = false;  // neither array is one that QueryDisplayConfig filled
        DisplayMode kavuModeBefore = {};  // the Kavu source's mode when the request came
        std::vector<DISPLAYCONFIG_PATH_INFO> paths;
        std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    };

    // What the product did.
    std::vector<SetCall> sets;
    std::vector<UINT32> queryFlags;
    std::vector<std::wstring> enumNames;

    ScriptedDisplay() : m_previous(InstallDisplayConfigApi(&Table())) { Current() = this; }
    ~ScriptedDisplay()
    {
        InstallDisplayConfigApi(m_previous);
        Current() = nullptr;
    }
    ScriptedDisplay(const ScriptedDisplay&) = delete;
    ScriptedDisplay& operator=(const ScriptedDisplay&) = delete;

private:
    static ScriptedDisplay*& Current()
    {
        static ScriptedDisplay* current = nullptr;
        return current;
    }
    static const DisplayConfigApi& Table()
    {
        static const DisplayConfigApi table = {Sizes, Query, Set, DeviceInfo, EnumSettings};
        return table;
    }

    static LONG WINAPI Sizes(UINT32, UINT32* pathCount, UINT32* modeCount)
    {
        ScriptedDisplay& d = *Current();
        if (pathCount == nullptr || modeCount == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        if (d.sizesResult != ERROR_SUCCESS) {
            return d.sizesResult;
        }
        *pathCount = d.PathCount();
        *modeCount = d.PathCount() * 2;
        return ERROR_SUCCESS;
    }

    static LONG WINAPI Query(UINT32 flags, UINT32* pathCount, DISPLAYCONFIG_PATH_INFO* paths, UINT32* modeCount,
                             DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology)
    {
        ScriptedDisplay& d = *Current();
        d.queryFlags.push_back(flags);
        // As Windows: the topology id comes with the database query only.
        if (!pathCount || !paths || !modeCount || !modes || ((flags & QDC_DATABASE_CURRENT) != 0) != (topology != nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        if (d.queryResult != ERROR_SUCCESS) {
            return d.queryResult;
        }
        std::vector<DISPLAYCONFIG_PATH_INFO> p;
        std::vector<DISPLAYCONFIG_MODE_INFO> m;
        d.Build(&p, &m);
        if (*pathCount < p.size() || *modeCount < m.size()) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::copy(p.begin(), p.end(), paths);
        std::copy(m.begin(), m.end(), modes);
        *pathCount = UINT32(p.size());
        *modeCount = UINT32(m.size());
        if (topology != nullptr) {
            *topology = d.otherPath ? DISPLAYCONFIG_TOPOLOGY_EXTEND : DISPLAYCONFIG_TOPOLOGY_INTERNAL;
        }
        d.m_queriedPaths = paths;
        d.m_queriedModes = modes;
        return ERROR_SUCCESS;
    }

    static LONG WINAPI Set(UINT32 pathCount, DISPLAYCONFIG_PATH_INFO* paths, UINT32 modeCount,
                           DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags)
    {
        ScriptedDisplay& d = *Current();
        SetCall call;
        call.flags = flags;
        call.pathCount = pathCount;
        call.modeCount = modeCount;
        call.hasArrays = paths != nullptr || modes != nullptr;
        call.kavuModeBefore = d.kavuMode;
        if (paths != nullptr && modes != nullptr) {
            call.paths.assign(paths, paths + pathCount);
            call.modes.assign(modes, modes + modeCount);
            // The arrays of the query before this call are still held by the caller.
            call.arraysAreCopies = paths != d.m_queriedPaths && modes != d.m_queriedModes;
        }
        d.sets.push_back(call);
        if ((flags & SDC_USE_SUPPLIED_DISPLAY_CONFIG) == 0) {
            return call.hasArrays ? ERROR_INVALID_PARAMETER : d.topologyResult;
        }
        if (paths == nullptr || modes == nullptr || pathCount == 0) {
            return ERROR_INVALID_PARAMETER;
        }
        if (d.setResult != ERROR_SUCCESS) {
            return d.setResult;
        }
        // The Kavu path's source takes the size it was given when that mode sticks.
        for (UINT32 i = 0; i < pathCount; ++i) {
            if (paths[i].targetInfo.id != kKavuTarget || paths[i].sourceInfo.modeInfoIdx >= modeCount) {
                continue;
            }
            const DISPLAYCONFIG_SOURCE_MODE& source = modes[paths[i].sourceInfo.modeInfoIdx].sourceMode;
            const DisplayMode asked = {source.width, source.height, 32};
            for (const auto& adjustment : d.adjustments) {
                if (adjustment.first == asked) {
                    d.kavuMode = adjustment.second;
                    return ERROR_SUCCESS;
                }
            }
            if (d.everyModeSticks || std::find(d.modesThatStick.begin(), d.modesThatStick.end(), asked) !=
                                         d.modesThatStick.end()) {
                d.kavuMode = asked;
            }
        }
        return ERROR_SUCCESS;
    }

    static LONG WINAPI DeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request)
    {
        ScriptedDisplay& d = *Current();
        if (request == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        if (request->type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME) {
            if (request->size != sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) || request->id >= d.PathCount()) {
                return ERROR_INVALID_PARAMETER;
            }
            if (d.sourceNameResult != ERROR_SUCCESS) {
                return d.sourceNameResult;
            }
            auto* name = reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(request);
            swprintf(name->viewGdiDeviceName, CCHDEVICENAME, L"\\\\.\\DISPLAY%u", unsigned(request->id + 1));
            return ERROR_SUCCESS;
        }
        if (request->type == DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME) {
            if (request->size != sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) ||
                (request->id != kKavuTarget && request->id != kOtherTarget)) {
                return ERROR_INVALID_PARAMETER;
            }
            if (d.targetNameResult != ERROR_SUCCESS) {
                return d.targetNameResult;
            }
            auto* name = reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(request);
            wcscpy(name->monitorFriendlyDeviceName, request->id == kKavuTarget ? L"Kavu" : L"Panel");
            return ERROR_SUCCESS;
        }
        return ERROR_NOT_SUPPORTED;
    }

    static BOOL WINAPI EnumSettings(LPCWSTR device, DWORD mode, DEVMODEW* settings)
    {
        ScriptedDisplay& d = *Current();
        const std::wstring name = device != nullptr ? device : L"";
        d.enumNames.push_back(name);
        if (mode != ENUM_CURRENT_SETTINGS || settings == nullptr || settings->dmSize != sizeof(DEVMODEW) ||
            !d.enumResult) {
            return FALSE;
        }
        // No name: the default display, which is path 0's.
        const DisplayMode* m = nullptr;
        if (name.empty() || name == L"\\\\.\\DISPLAY1") {
            m = &d.kavuMode;
        } else if (name == L"\\\\.\\DISPLAY2" && d.otherPath) {
            m = &d.otherMode;
        } else {
            return FALSE;
        }
        settings->dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYORIENTATION;
        settings->dmPelsWidth = m->width;
        settings->dmPelsHeight = m->height;
        settings->dmBitsPerPel = m->bitsPerPixel;
        settings->dmDisplayOrientation = static_cast<DWORD>(d.orientation);
        return TRUE;
    }

    const DisplayConfigApi* m_previous;
    const DISPLAYCONFIG_PATH_INFO* m_queriedPaths = nullptr;
    const DISPLAYCONFIG_MODE_INFO* m_queriedModes = nullptr;
};

} // namespace displaytest
