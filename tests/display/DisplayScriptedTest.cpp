// Display topology and modes against a scripted display (ScriptedDisplay.h) installed as the
// display-configuration table: modes that stick or not, failing calls, rotated screens. What
// Wine's own display configuration cannot show (its SetDisplayConfig succeeds and changes
// nothing) is decided here: the resolution steps, the flags and copies each request carries,
// and the codes of each failure.
#include "ScriptedDisplay.h"

#include "display/CompatibleModes.h"
#include "display/DisplayTopology.h"
#include "display/KavuDisplayId.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace displaytest;

namespace {

constexpr UINT32 kSuppliedFlags = 0x7A0;

class DisplayScripted : public ::testing::Test {
protected:
    void SetUp() override { KavuDisplayId = kKavuTarget; }
    void TearDown() override { KavuDisplayId = kNoKavuDisplayId; }

    // One supplied-configuration request: its flags, copies of the queried arrays, and in them
    // exactly the Kavu source's new size and the Kavu target's mode left to Windows.
    void ExpectModeRequest(const ScriptedDisplay::SetCall& call, const DisplayMode& asked,
                           const DisplayScript& before)
    {
        std::vector<DISPLAYCONFIG_PATH_INFO> paths;
        std::vector<DISPLAYCONFIG_MODE_INFO> modes;
        before.Build(&paths, &modes);
        EXPECT_EQ(call.flags, kSuppliedFlags);
        EXPECT_TRUE(call.arraysAreCopies);
        ASSERT_EQ(call.pathCount, paths.size());
        ASSERT_EQ(call.modeCount, modes.size());
        paths[0].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
        modes[paths[0].sourceInfo.modeInfoIdx].sourceMode.width = asked.width;
        modes[paths[0].sourceInfo.modeInfoIdx].sourceMode.height = asked.height;
        EXPECT_EQ(std::memcmp(call.paths.data(), paths.data(), paths.size() * sizeof(paths[0])), 0);
        EXPECT_EQ(std::memcmp(call.modes.data(), modes.data(), modes.size() * sizeof(modes[0])), 0);
    }
};

// SwitchToKavuCompatibleMode tries the compatible resolutions in table order, turned with the
// screen, until one sticks; every try is one request with the flags and copies above.
TEST_F(DisplayScripted, ResolutionStepsAgreeWithTheModeThatSticks)
{
    const std::vector<DisplayMode> allSeven = {{1280, 720, 32}, {1280, 800, 32},  {1280, 768, 32},
                                               {1366, 768, 32}, {1440, 900, 32},  {1600, 900, 32},
                                               {1920, 1080, 32}};
    std::vector<DisplayMode> allSevenTurned;
    for (const DisplayMode& m : allSeven) {
        allSevenTurned.push_back({m.height, m.width, 32});
    }
    struct Case {
        const char* what;
        int32_t orientation;
        bool everyModeSticks;
        std::vector<DisplayMode> stick;
        LONG setResult;
        std::vector<DisplayMode> tried;
        int switched;
        DisplayMode finalMode;  // when it is not the last mode tried (switched) or the first mode
        std::vector<std::pair<DisplayMode, DisplayMode>> adjustments = {};
    };
    const DisplayMode first = {1024, 768, 32};
    const Case cases[] = {
        {"the first sticks", 0, true, {}, ERROR_SUCCESS, {{1280, 720, 32}}, 1, {1280, 720, 32}},
        {"the fourth sticks", 0, false, {{1366, 768, 32}}, ERROR_SUCCESS,
         {{1280, 720, 32}, {1280, 800, 32}, {1280, 768, 32}, {1366, 768, 32}}, 1, {1366, 768, 32}},
        {"the last sticks", 0, false, {{1920, 1080, 32}}, ERROR_SUCCESS, allSeven, 1, {1920, 1080, 32}},
        {"none sticks", 0, false, {}, ERROR_SUCCESS, allSeven, 0, first},
        {"every request fails", 0, true, {}, ERROR_GEN_FAILURE, allSeven, 0, first},
        {"Windows sets another height, then the next mode sticks", 0, false, {{1280, 800, 32}}, ERROR_SUCCESS,
         {{1280, 720, 32}, {1280, 800, 32}}, 1, {1280, 800, 32}, {{{1280, 720, 32}, {1280, 1024, 32}}}},
        {"Windows sets another width for the last mode", 0, false, {}, ERROR_SUCCESS, allSeven, 0, {1024, 720, 32},
         {{{1920, 1080, 32}, {1024, 720, 32}}}},
        {"turned 90 degrees", 1, false, {{800, 1280, 32}}, ERROR_SUCCESS, {{720, 1280, 32}, {800, 1280, 32}}, 1,
         {800, 1280, 32}},
        {"turned 180 degrees", 2, true, {}, ERROR_SUCCESS, {{1280, 720, 32}}, 1, {1280, 720, 32}},
        {"turned 270 degrees, none sticks", 3, false, {}, ERROR_SUCCESS, allSevenTurned, 0, first},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedDisplay display;
        display.orientation = k.orientation;
        display.everyModeSticks = k.everyModeSticks;
        display.modesThatStick = k.stick;
        display.setResult = k.setResult;
        display.adjustments = k.adjustments;

        EXPECT_EQ(SwitchToKavuCompatibleMode(), k.switched);

        ASSERT_EQ(display.sets.size(), k.tried.size());
        for (size_t i = 0; i < k.tried.size(); ++i) {
            SCOPED_TRACE(i);
            DisplayScript asked;  // the database the request was made from
            asked.orientation = k.orientation;
            asked.kavuMode = display.sets[i].kavuModeBefore;
            ExpectModeRequest(display.sets[i], k.tried[i], asked);
        }
        EXPECT_EQ(display.kavuMode, k.finalMode);
        EXPECT_EQ(GetCurrentMode(), k.finalMode);
        EXPECT_EQ(IsCurrentModeKavuCompatible(), k.switched);
        EXPECT_EQ(IsCurrentModeFirstCompatible(), k.switched && k.tried.size() == 1 ? 1 : 0);
        // Every read asked for the Kavu display's own source.
        for (const std::wstring& name : display.enumNames) {
            EXPECT_EQ(name, L"\\\\.\\DISPLAY1");
        }
    }
}

// The current mode comes from the Kavu path's source, with the screen's orientation; on a turned
// screen the compatible table is read turned.
TEST_F(DisplayScripted, CurrentModeAndRotationAreTheKavuSources)
{
    ScriptedDisplay display;
    display.kavuMode = {800, 1280, 32};
    display.orientation = 3;
    DisplayMode mode = {};
    int32_t orientation = -1;
    EXPECT_EQ(CCD_DisplayConfig_Menu(&mode, &orientation, nullptr, kDisplayMenuRead), 0);
    EXPECT_EQ(mode, (DisplayMode{800, 1280, 32}));
    EXPECT_EQ(orientation, 3);
    EXPECT_EQ(GetCurrentRotation(), 3);
    EXPECT_EQ(IsCurrentModeKavuCompatible(), 1);
    EXPECT_EQ(IsModeKavuCompatible(1280, 800, 32), 0);
    uint32_t w = 0, h = 0, bpp = 0;
    EXPECT_EQ(getNextResolution(0, &w, &h, &bpp), 1);
    EXPECT_EQ((DisplayMode{w, h, bpp}), (DisplayMode{720, 1280, 32}));
    EXPECT_EQ(display.queryFlags.front(), static_cast<UINT32>(QDC_DATABASE_CURRENT));

    // Path 1 is another display; the Kavu display moved to the second path's target.
    KavuDisplayId = kOtherTarget;
    display.orientation = 0;
    EXPECT_EQ(GetCurrentMode(), display.otherMode);
    DisplayDetails details = {};
    wchar_t name[kDisplayNameChars] = {};
    ASSERT_EQ(IsKavuSourceZero(&details, name), 0);
    EXPECT_EQ(std::wstring(name), L"\\\\.\\DISPLAY2");
    EXPECT_EQ(details.kavuSourceId, 1u);
    EXPECT_EQ(details.kavuWidth, 1920u);
    EXPECT_EQ(details.kavuIndexComplement, 0u);
    EXPECT_EQ(details.otherWidth, 800u);
    EXPECT_EQ(details.topologyId, static_cast<uint32_t>(DISPLAYCONFIG_TOPOLOGY_EXTEND));
}

// Each failing call ends the request with its own code and asks for no change.
TEST_F(DisplayScripted, FailuresGiveTheirCodes)
{
    struct Case {
        const char* what;
        void (*script)(ScriptedDisplay&);
        int32_t setCode;   // SetDisplayDetails
        int32_t readCode;  // IsKavuSourceZero
        bool nameFound;
    };
    const Case cases[] = {
        {"buffer sizes", [](ScriptedDisplay& d) { d.sizesResult = ERROR_ACCESS_DENIED; }, -2, -2, false},
        {"query", [](ScriptedDisplay& d) { d.queryResult = ERROR_INVALID_PARAMETER; }, -3, -3, false},
        {"target name", [](ScriptedDisplay& d) { d.targetNameResult = ERROR_GEN_FAILURE; }, -4, 0, true},
        {"source name", [](ScriptedDisplay& d) { d.sourceNameResult = ERROR_GEN_FAILURE; }, 0, 0, false},
        {"no Kavu display", [](ScriptedDisplay&) { KavuDisplayId = 0x3300; }, -7, 0, false},
        {"the change", [](ScriptedDisplay& d) { d.setResult = ERROR_BAD_CONFIGURATION; }, ERROR_BAD_CONFIGURATION, 0,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        KavuDisplayId = kKavuTarget;
        ScriptedDisplay display;
        k.script(display);
        EXPECT_EQ(SetDisplayDetails(1280, 720, nullptr), k.setCode);
        EXPECT_EQ(SetDisplayResolution(1280, 720, 32), k.setCode);
        DisplayMode mode = {1280, 720, 32};
        EXPECT_EQ(CCD_DisplayConfig_Menu(&mode, nullptr, nullptr, kDisplayMenuSet), k.setCode);
        // Only a request that got as far as the change reaches SetDisplayConfig.
        const size_t requests = k.setCode == 0 || k.setCode == ERROR_BAD_CONFIGURATION ? 3 : 0;
        EXPECT_EQ(display.sets.size(), requests);
        EXPECT_EQ(display.kavuMode, (DisplayMode{1024, 768, 32}));

        DisplayDetails details = {};
        wchar_t name[kDisplayNameChars] = {};
        EXPECT_EQ(IsKavuSourceZero(&details, name), k.readCode);
        EXPECT_EQ(name[0] != L'\0', k.nameFound);
        // A failed read still reads the mode, of the default display without a name.
        DisplayMode read = {};
        EXPECT_EQ(CCD_DisplayConfig_Menu(&read, nullptr, nullptr, kDisplayMenuRead), k.readCode);
        EXPECT_EQ(read, (DisplayMode{1024, 768, 32}));
    }
    // A failed mode read gives 0 x 0 x 0, which is never compatible.
    ScriptedDisplay display;
    display.enumResult = FALSE;
    display.kavuMode = {1280, 720, 32};
    EXPECT_EQ(GetCurrentMode(), (DisplayMode{0, 0, 0}));
    EXPECT_EQ(IsCurrentModeKavuCompatible(), 0);
}

// Topology requests: after a resolution change the given topology plus SDC_APPLY, and the clone
// request 0x82, each without arrays; a failed topology request changes no result.
TEST_F(DisplayScripted, TopologyRequestsCarryTheirFlags)
{
    for (const UINT32 topology : {UINT32(SDC_TOPOLOGY_EXTEND), UINT32(SDC_TOPOLOGY_CLONE), UINT32(SDC_TOPOLOGY_INTERNAL)}) {
        SCOPED_TRACE(topology);
        ScriptedDisplay display;
        display.everyModeSticks = true;
        display.topologyResult = ERROR_GEN_FAILURE;
        DisplayMode mode = {1366, 768, 32};
        EXPECT_EQ(CCD_DisplayConfig_Menu(&mode, nullptr, &topology, kDisplayMenuSet), 0);
        ASSERT_EQ(display.sets.size(), 2u);
        ExpectModeRequest(display.sets[0], mode, DisplayScript());
        EXPECT_FALSE(display.sets[1].hasArrays);
        EXPECT_EQ(display.sets[1].pathCount, 0u);
        EXPECT_EQ(display.sets[1].modeCount, 0u);
        EXPECT_EQ(display.sets[1].flags, topology | 0x80u);
        EXPECT_EQ(display.kavuMode, mode);
    }
}

TEST_F(DisplayScripted, CloneAndLocksRunWithoutState)
{
    for (const LONG result : {LONG(ERROR_SUCCESS), LONG(ERROR_GEN_FAILURE)}) {
        ScriptedDisplay display;
        display.topologyResult = result;
        SetNotifyClone();
        ASSERT_EQ(display.sets.size(), 1u);
        EXPECT_EQ(display.sets[0].flags, 0x82u);
        EXPECT_FALSE(display.sets[0].hasArrays);
        EXPECT_EQ(display.sets[0].pathCount, 0u);
        EXPECT_EQ(display.sets[0].modeCount, 0u);
        EXPECT_TRUE(display.queryFlags.empty());
    }
    // The Initdone lock: made, closed, a second close finds nothing, made again.
    InitLocks();
    UninitLocks();
    UninitLocks();
    InitLocks();
    UninitLocks();
}

} // namespace
