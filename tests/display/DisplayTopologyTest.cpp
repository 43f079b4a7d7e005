// Display topology and modes against what the platform really answers here (one display path
// under Wine): with the Kavu display's id unset nothing is found and no resolution can be set;
// with the id of the real path's target, that path is the Kavu display and its source's mode is
// the current mode. The test reads the platform itself to know what to expect.
#include "display/CompatibleModes.h"
#include "display/DisplayTopology.h"
#include "display/KavuDisplayId.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// The current database as the platform answers it, read independently of the product.
struct PlatformView {
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    DISPLAYCONFIG_TOPOLOGY_ID topology = static_cast<DISPLAYCONFIG_TOPOLOGY_ID>(0);

    bool Read()
    {
        UINT32 pathCount = 0, modeCount = 0;
        if (GetDisplayConfigBufferSizes(QDC_DATABASE_CURRENT, &pathCount, &modeCount) != ERROR_SUCCESS) {
            return false;
        }
        paths.assign(pathCount, DISPLAYCONFIG_PATH_INFO{});
        modes.assign(modeCount, DISPLAYCONFIG_MODE_INFO{});
        if (QueryDisplayConfig(QDC_DATABASE_CURRENT, &pathCount, paths.data(), &modeCount, modes.data(), &topology) !=
            ERROR_SUCCESS) {
            return false;
        }
        paths.resize(pathCount);
        modes.resize(modeCount);
        return !paths.empty();
    }
    std::wstring SourceName(const DISPLAYCONFIG_PATH_INFO& path) const
    {
        DISPLAYCONFIG_SOURCE_DEVICE_NAME name = {};
        name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        name.header.size = sizeof(name);
        name.header.adapterId = path.sourceInfo.adapterId;
        name.header.id = path.sourceInfo.id;
        return DisplayConfigGetDeviceInfo(&name.header) == ERROR_SUCCESS ? name.viewGdiDeviceName : L"";
    }
    static DEVMODEW Settings(const wchar_t* device)
    {
        DEVMODEW settings = {};
        settings.dmSize = sizeof(settings);
        EnumDisplaySettingsW(device, ENUM_CURRENT_SETTINGS, &settings);
        return settings;
    }
};

class DisplayTopology : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_view.Read());
        KavuDisplayId = kNoKavuDisplayId;
    }
    void TearDown() override { KavuDisplayId = kNoKavuDisplayId; }
    // Makes the first real path's target the Kavu display.
    const DISPLAYCONFIG_PATH_INFO& UseFirstPathAsKavu()
    {
        KavuDisplayId = m_view.paths[0].targetInfo.id;
        return m_view.paths[0];
    }
    PlatformView m_view;
};

TEST_F(DisplayTopology, UnsetIdFindsNoKavuDisplay)
{
    EXPECT_EQ(KavuDisplayId, kNoKavuDisplayId);
    DisplayDetails details = {};
    details.kavuPresent = 1;
    wchar_t name[kDisplayNameChars] = {};
    ASSERT_EQ(IsKavuSourceZero(&details, name), 0);
    EXPECT_EQ(details.kavuPresent, 0u);
    EXPECT_EQ(details.otherPresent, 1u);
    EXPECT_EQ(details.topologyId, static_cast<uint32_t>(m_view.topology));
    EXPECT_EQ(name[0], L'\0');

    EXPECT_EQ(SetDisplayDetails(1280, 720, nullptr), -7);
    EXPECT_EQ(SetDisplayResolution(1280, 720, 32), -7);
    const uint32_t extend = SDC_TOPOLOGY_EXTEND;
    DisplayMode mode = {1280, 720, 32};
    EXPECT_EQ(CCD_DisplayConfig_Menu(&mode, nullptr, &extend, kDisplayMenuSet), -7);
    EXPECT_EQ(SwitchToKavuCompatibleMode(), 0);
    EXPECT_EQ(IsKavuInTheMix(), 0);
}

TEST_F(DisplayTopology, RealPathAsKavuDisplayGivesItsSourceAndName)
{
    const DISPLAYCONFIG_PATH_INFO& path = UseFirstPathAsKavu();
    DisplayDetails details = {};
    wchar_t name[kDisplayNameChars] = {};
    ASSERT_EQ(IsKavuSourceZero(&details, name), 0);
    EXPECT_EQ(details.kavuPresent, 1u);
    EXPECT_EQ(details.kavuSourceId, path.sourceInfo.id);
    EXPECT_EQ(details.kavuIndexComplement, 1u);
    ASSERT_LT(path.sourceInfo.modeInfoIdx, m_view.modes.size());
    EXPECT_EQ(details.kavuWidth, m_view.modes[path.sourceInfo.modeInfoIdx].sourceMode.width);
    EXPECT_EQ(details.kavuHeight, m_view.modes[path.sourceInfo.modeInfoIdx].sourceMode.height);
    EXPECT_EQ(details.otherPresent, m_view.paths.size() > 1 ? 1u : 0u);
    EXPECT_EQ(std::wstring(name), m_view.SourceName(path));
    EXPECT_NE(name[0], L'\0');
    EXPECT_EQ(IsKavuInTheMix(), 1);
}

TEST_F(DisplayTopology, CurrentModeIsTheKavuSourcesSettings)
{
    for (bool kavu : {false, true}) {
        std::wstring device;  // empty: Windows answers for its default display
        if (kavu) {
            device = m_view.SourceName(UseFirstPathAsKavu());
        }
        const DEVMODEW expected = PlatformView::Settings(device.c_str());
        const DisplayMode mode = GetCurrentMode();
        EXPECT_EQ(mode, (DisplayMode{expected.dmPelsWidth, expected.dmPelsHeight, expected.dmBitsPerPel})) << kavu;
        EXPECT_EQ(GetCurrentRotation(), static_cast<int32_t>(expected.dmDisplayOrientation));

        DisplayMode read = {1, 2, 3};
        int32_t orientation = -5;
        EXPECT_EQ(CCD_DisplayConfig_Menu(&read, &orientation, nullptr, kDisplayMenuRead), 0);
        EXPECT_EQ(read, mode);
        EXPECT_EQ(orientation, static_cast<int32_t>(expected.dmDisplayOrientation));

        const int compatible = ModeMatchesCompatibleTable(KavuCompatibleModes, mode.width, mode.height,
                                                          mode.bitsPerPixel, orientation, nullptr);
        EXPECT_EQ(IsCurrentModeKavuCompatible(), compatible);
        EXPECT_EQ(IsModeKavuCompatible(mode.width, mode.height, mode.bitsPerPixel), compatible);
        uint32_t w = 0, h = 0, bpp = 0;
        ASSERT_EQ(NextResolutionAt(KavuCompatibleModes, 0, orientation, &w, &h, &bpp, nullptr), 1);
        EXPECT_EQ(IsCurrentModeFirstCompatible(), mode == (DisplayMode{w, h, bpp}) ? 1 : 0);

        RefreshModeStalled();
        dumpCurrentMode();
    }
}

TEST_F(DisplayTopology, UnknownMenuOperationTouchesNothing)
{
    UseFirstPathAsKavu();
    DisplayMode mode = {11, 22, 33};
    int32_t orientation = 44;
    const uint32_t flags = SDC_TOPOLOGY_CLONE;
    for (int32_t operation : {2, -1, 100}) {
        EXPECT_EQ(CCD_DisplayConfig_Menu(&mode, &orientation, &flags, operation), 10);
        EXPECT_EQ(mode, (DisplayMode{11, 22, 33}));
        EXPECT_EQ(orientation, 44);
    }
}

TEST_F(DisplayTopology, NextResolutionFollowsTheCurrentRotation)
{
    const int32_t rotation = GetCurrentRotation();
    uint32_t w = 0, h = 0, bpp = 0;
    for (int index = 0; index < kCompatibleModeSlots; ++index) {
        uint32_t ew = 0, eh = 0, ebpp = 0;
        ASSERT_EQ(NextResolutionAt(KavuCompatibleModes, index, rotation, &ew, &eh, &ebpp, nullptr), index + 1);
        EXPECT_EQ(getNextResolution(index, &w, &h, &bpp), index + 1);
        EXPECT_EQ((DisplayMode{w, h, bpp}), (DisplayMode{ew, eh, ebpp})) << index;
    }
    EXPECT_EQ((DisplayMode{w, h, bpp}), (DisplayMode{0, 0, 0}));  // index 7 is the end of the table
    EXPECT_EQ(getNextResolution(8, &w, &h, &bpp), -2);
    EXPECT_EQ(getNextResolution(-1, &w, &h, &bpp), -2);
    EXPECT_EQ(getNextResolution(0, nullptr, &h, &bpp), -1);
    EXPECT_EQ(getNextResolution(0, &w, &h, nullptr), -1);
}

// The request SetDisplayDetails builds from the real arrays is one the platform takes; asking
// for the current size leaves the mode as it was. (The steps themselves are decided against a
// scripted display, DisplayScriptedTest.cpp.)
TEST_F(DisplayTopology, PlatformTakesTheResolutionRequest)
{
    UseFirstPathAsKavu();
    const DisplayMode before = GetCurrentMode();
    EXPECT_EQ(SetDisplayDetails(before.width, before.height, nullptr), 0);
    EXPECT_EQ(GetCurrentMode(), before);
}

}  // namespace
