// The control settings through the filter's IKavuFilterInterface: the stores into the pin and the
// process-wide configuration with their log lines, the computed settings (frame rate, capture
// point, skip time, cinematic sync, Direct3D version), the plain result 87, the interlocked
// frame-request counter, the capture-mode switch under the pin's critical section, the vsync
// time with its auto-reset event, the splash-screen size, the stream vector and the callback.
#include "ControlTestSupport.h"

#include "display/CompatibleModes.h"
#include "display/KavuDisplayId.h"
#include "filter/VideoSourceConfig.h"
#include "stats/Notify.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using controltest::Arg;
using controltest::Trailer;
using controltest::ControlTest;

namespace {

using ControlSettings = ControlTest;

// Now in seconds of the performance counter: the clock of the agent's times.
double CounterSeconds()
{
    // Ticks and frequency are both turned into doubles before the division, so the fraction of a
    // second survives. The tests offset this value by small amounts, such as now - 0.02, to build
    // times that lie shortly in the past, which the time commands accept.
    LARGE_INTEGER frequency = {};
    LARGE_INTEGER counter = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Renders one double the way a log line would, so an expected line can hold a time measured during
// the test. The format must take exactly one double, and the text is cut at 159 characters.
std::string Formatted(const char* format, double value)
{
    char text[160];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// An unknown id is no error for SetParam: it answers S_OK and leaves a line at level 4. GetParam
// treats such an id differently, with the plain result 22.
TEST_F(ControlSettings, IdsWithoutACommandAreLoggedAndAnswerOk)
{
    for (const UINT32 id : {1u, 8u, 12u, 55u, 0x1000u}) {
        SCOPED_TRACE(id);
        const size_t from = LogMark();
        EXPECT_EQ(m_ctl->SetParam(id, Arg(1), Arg(1)), S_OK);
        char line[64];
        // The id is logged in hexadecimal with its prefix, so 12 appears as 0xc and 55 as 0x37.
        std::snprintf(line, sizeof(line), "SetParam::Rcvd an invalid valueidx - %#x", id);
        EXPECT_NE(Logged(line, 4, from), std::string::npos);
    }
}

// 87 is a plain positive number, so SUCCEEDED() would take it for success; a caller has to compare
// the value itself. The two commands also differ in the level of their line: 3 for the cursor, 5
// for the monitor state.
TEST_F(ControlSettings, CursorAndMonitorStateWithoutTheirArgumentAnswer87)
{
    size_t from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CURSORVISIBLE, nullptr, nullptr), 87);
    EXPECT_NE(Logged("Error: CKVSource::SetParam(VIDEO_FILTER_SET_CURSORVISIBLE) - Param1 is NULL", 3, from),
              std::string::npos);
    from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_MONITORSTATE, nullptr, nullptr), 87);
    EXPECT_NE(Logged("Error: CKVSource::SetParam(VIDEO_FILTER_SET_MONITORSTATE) - Param1 is NULL", 5, from),
              std::string::npos);

    // The monitor state travels behind a pointer, so 0 is a real value (display off) and differs
    // from a missing argument. The 7 further down shows that a value other than 1 counts as on
    // too.
    uint32_t state = 0;
    from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_MONITORSTATE, &state, nullptr), S_OK);
    EXPECT_NE(Logged("CKVSource::SetParam(VIDEO_FILTER_SET_MONITORSTATE) - Display OFF notification rcvd", 5, from),
              std::string::npos);
    state = 7;
    from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_MONITORSTATE, &state, nullptr), S_OK);
    EXPECT_NE(Logged("CKVSource::SetParam(VIDEO_FILTER_SET_MONITORSTATE) - Display ON notification rcvd", 5, from),
              std::string::npos);
}

// One command, its arguments, what it must have stored and the notice it logs.
struct StoreCase {
    const char* name;
    UINT32 id;
    void* p1;
    void* p2;
    // Receives both the pin and the process-wide configuration because the commands write to one
    // or the other. It runs right after the command, before the next row can overwrite anything.
    std::function<bool(const CKVSourceOutputPin&, const VideoSourceConfig&)> stored;
    const char* notice;  // logged at `level`, or null
    // Read only when `notice` is set; rows without a notice leave it 0.
    int level;
};

// Runs a table of commands against one pin, in order and without a reset between rows, so each row
// checks just the fields its own command writes. To add a command, add a row whose expected value
// differs from what the rows before it leave behind, or the check proves nothing.
TEST_F(ControlSettings, CommandsStoreTheirValuesAndLogTheirNotices)
{
    // These are static so that the lambdas in the table, which capture nothing, can still name
    // them, as the row for the six bytes does with abrBytes. The table keeps their addresses as
    // command arguments.
    static uint16_t u16 = 0x1234;
    static uint32_t avc = 0x20435641;    // "AVC "
    static uint32_t mpeg2 = 0x3247504D;  // "MPG2"
    static uint16_t baseline = 66;
    static uint16_t level31 = 31;
    static double current = 24.5;
    static uint8_t abrBytes[6] = {1, 2, 3, 4, 5, 6};
    const VideoSourceConfig& config = g_VideoSourceConfig;
    using P = const CKVSourceOutputPin&;
    using C = const VideoSourceConfig&;
    // Several rows pin down how a pointer-sized argument becomes a value. Display visible gets
    // 0x100000000, whose low 32 bits are 0, and must still store 1: the whole pointer is tested.
    // The maximum frame size keeps the low 32 bits, 0x100000123 becoming 0x123. Bitrates are
    // divided down to kbps, so 9000000 gives 9000 and 999 gives 0. The skip time counts half
    // seconds: 3 gives 1.5 and 10 gives 5.0. Flags store 1 for other nonzero values, as 9 does for
    // rolling intra.
    const std::vector<StoreCase> cases = {
        {"display active", 9, Arg(5), nullptr, [](P p, C) { return p.m_settings.m_bDisplayActive == 1 && p.m_bWaitForRestart == 0; },
         ": Notice - Display Active = 1", 5},
        {"display inactive", 9, nullptr, nullptr, [](P p, C) { return p.m_settings.m_bDisplayActive == 0; },
         ": Notice - Display Active = 0", 5},
        {"display visible", 10, Arg(0x100000000ull), nullptr,
         [](P p, C) { return p.m_settings.m_bDisplayVisible == 1 && p.m_bWaitForRestart == 0; }, ": Notice - Display Visible = 1", 5},
        {"display power", 11, Arg(2), nullptr, [](P p, C) { return p.m_settings.m_bDisplayPower == 1; },
         ": Notice - Display Power = 1", 5},
        {"tdr restart", 13, nullptr, nullptr, [](P p, C) { return p.m_settings.m_bTDRRestart == 1; },
         ": Notice - TDR restart notification", 5},
        {"bitrate", 15, Arg(9000000), Arg(12000000),
         [](P p, C) { return p.m_settings.m_targetKbps == 9000 && p.m_settings.m_maxKbps == 12000; }, nullptr, 0},
        {"bitrate below 1 kbps", 15, Arg(999), Arg(999), [](P p, C) { return p.m_settings.m_targetKbps == 0 && p.m_settings.m_maxKbps == 0; },
         nullptr, 0},
        {"adaptive bitrate", 16, Arg(3), nullptr, [](P p, C) { return p.m_settings.m_bAdaptiveBitrate == 1; }, nullptr, 0},
        {"abr bytes", 17, abrBytes, nullptr,
         [](P p, C) { return std::memcmp(p.m_settings.m_abrBytes6, abrBytes, 6) == 0; }, nullptr, 0},
        {"abr pair", 18, Arg(25), Arg(29), [](P p, C) { return p.m_settings.m_abrValue25 == 25 && p.m_settings.m_abrValue29 == 29; },
         nullptr, 0},
        {"current frame rate", 20, &current, nullptr, [](P p, C) { return p.m_settings.m_dCurrentFrameRate == 24.5; }, nullptr, 0},
        {"rate control", 22, &u16, nullptr, [](P p, C) { return p.m_settings.m_rateControl == 0x1234; }, nullptr, 0},
        {"codec", 23, &avc, nullptr, [](P p, C) { return p.m_settings.m_codecFourCC == 0x20435641u; }, nullptr, 0},
        {"codec mpeg-2", 23, &mpeg2, nullptr, [](P p, C) { return p.m_settings.m_codecFourCC == 0x3247504Du; }, nullptr, 0},
        {"profile", 24, &baseline, nullptr, [](P p, C) { return p.m_settings.m_codecProfile == 66; }, nullptr, 0},
        {"level", 25, &level31, nullptr, [](P p, C) { return p.m_settings.m_codecLevel == 31; }, nullptr, 0},
        {"gop size", 26, &u16, nullptr, [](P p, C) { return p.m_settings.m_gopSize == 0x1234; }, nullptr, 0},
        {"abr value", 27, Arg(33), nullptr, [](P p, C) { return p.m_settings.m_abrValue33 == 33; }, nullptr, 0},
        {"decode buffer delay", 28, &u16, nullptr, [](P p, C) { return p.m_settings.m_decodeBufferDelay == 0x1234; },
         " - Notice - VIDEO_FILTER_SET_DECODE_BUFFER_DELAY = 4660", 5},
        {"buffer size", 29, &u16, nullptr, [](P p, C) { return p.m_settings.m_bufferSizeKB == 0x1234; }, nullptr, 0},
        {"abr pull interface", 30, Arg(0x123456789ABCull), nullptr,
         [](P p, C) { return p.m_settings.m_pAbrPullInterface == Arg(0x123456789ABCull); }, nullptr, 0},
        {"disconnected screen", 31, Arg(1), nullptr, [](P p, C) { return p.m_settings.m_bDisconnectedScreen == 1; }, nullptr, 0},
        {"skip frames", 32, Arg(0xFFFFFFFFull), nullptr, [](P p, C) { return p.m_settings.m_nSkipFrames == -1; }, nullptr, 0},
        {"max frame size", 33, Arg(0x100000123ull), nullptr, [](P p, C) { return p.m_settings.m_maxFrameSize == 0x123; }, nullptr,
         0},
        {"flip capture never available", 34, Arg(1), Arg(2),
         [](P, C c) { return c.flipCaptureRequest == 0 && c.flipCaptureArgument == 0; }, nullptr, 0},
        {"psr allowed", 35, Arg(1), nullptr, [](P p, C) { return p.m_settings.m_bPSRAllowed == 1; },
         ": Notice - VIDEO_FILTER_SET_PSR_ALLOWED = 1", 5},
        {"psr max skip time", 36, Arg(3), nullptr, [](P p, C) { return p.m_settings.m_dPSRMaxSkipTime == 1.5; },
         ": Notice - VIDEO_FILTER_SET_PSR_MAX_SKIP_TIME = 1.500000 seconds", 5},
        {"psr max skip time 10", 36, Arg(10), nullptr, [](P p, C) { return p.m_settings.m_dPSRMaxSkipTime == 5.0; }, nullptr, 0},
        {"low delay", 40, Arg(1), nullptr, [](P p, C) { return p.m_settings.m_bLowDelay == 1; }, nullptr, 0},
        {"cabac", 41, Arg(2), nullptr, [](P p, C) { return p.m_settings.m_cabacMode == 2; }, nullptr, 0},
        {"target usage", 42, Arg(4), nullptr, [](P p, C) { return p.m_settings.m_targetUsage == 4; },
         ": Notice - VIDEO_FILTER_SET_TARGET_USAGE TargetUsage = 4", 5},
        {"rolling intra", 44, Arg(9), nullptr, [](P p, C) { return p.m_settings.m_bRollingIntra == 1; }, nullptr, 0},
        {"resolution", 45, Arg(1366), Arg(768), [](P, C c) { return c.width == 1366 && c.height == 768; },
         ": Notice - VIDEO_FILTER_SET_RESOLUTION = 1366 x 768", 5},
        {"black frames", 47, Arg(3), Arg(2),
         [](P p, C) { return p.m_settings.m_nBlackFrameMode == 3 && p.m_settings.m_blackFrameType == 2 && p.m_settings.m_nBlackFramePSRHold == 1; },
         "CKVSource::SetParamSetParam::VIDEO_FILTER_SET_BLACK_FRAME - 3 , Frames Type - 2", 6},
        {"vsync align", 49, nullptr, nullptr, [](P p, C) { return p.m_settings.m_bOpenLoop == 0; },
         ": Notice - VIDEO_FILTER_SET_VSYNC_ALIGN: Set to ON", 5},
        {"non-gdi compose", 52, Arg(1), nullptr, [](P, C) { return true; },
         ": Notice - NON-GDI Compose Supported notification = 1", 5},
        {"encoded stream", 6, Arg(1), nullptr, [](P, C c) { return c.sendNonEncodedStream == 0; }, nullptr, 0},
        {"raw nv12 stream", 6, nullptr, nullptr, [](P, C c) { return c.sendNonEncodedStream == 1; }, nullptr, 0},
        {"kavu display id", 5, Arg(0x100000042ull), nullptr, [](P, C) { return KavuDisplayId == 0x42u; }, nullptr, 0},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A pending restart that "active" and "visible" must clear.
        m_pin->m_bWaitForRestart = 1;
        // Open loop is put to 1 before each row so that the vsync-align row, which expects 0, can
        // pass only if the command really wrote the field.
        m_pin->m_settings.m_bOpenLoop = 1;
        const size_t from = LogMark();
        EXPECT_EQ(m_ctl->SetParam(c.id, c.p1, c.p2), S_OK);
        EXPECT_TRUE(c.stored(*m_pin, config));
        if (c.notice != nullptr) {
            EXPECT_NE(Logged(c.notice, c.level, from), std::string::npos);
        }
    }
    // The last row leaves 0x42 in this process-wide variable, which outlives the fixture's pin.
    // Without the reset a later test would start with a display id chosen here.
    KavuDisplayId = kNoKavuDisplayId;
}

// Entering the wait sets the flag and stamps the current tick count beside it. Both fields are
// cleared first, so the values checked must come from the command.
TEST_F(ControlSettings, WaitForRestartEntersTheWaitState)
{
    m_pin->m_bWaitForRestart = 0;
    m_pin->m_waitForRestartTicks = 0;
    const DWORD before = GetTickCount();
    const size_t from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_WAIT_FOR_RESTART, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_pin->m_bWaitForRestart, 1u);
    // Checks that the stamp lies between `before` and now, using unsigned differences so that it
    // also holds when GetTickCount wraps. With before = 0xFFFFFFF0 and a stamp of 5 the difference
    // is 0x15, still small. A stamp older than `before` would wrap to a huge number and fail.
    EXPECT_LE(m_pin->m_waitForRestartTicks - before, GetTickCount() - before);
    EXPECT_NE(Logged(": Notice - VIDEO_FILTER_WAIT_FOR_RESTART", 5, from), std::string::npos);
    // Inactive or invisible leaves the wait as it is.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_DISPLAY_VISIBLE, nullptr, nullptr), S_OK);
    // A null argument means "not visible" here. Only the visible and active states end the wait,
    // as the table test above shows with nonzero arguments.
    EXPECT_EQ(m_pin->m_bWaitForRestart, 1u);
}

// One frame rate feeds four pin settings and the process-wide timeInterval. They have to stay in
// step, so the test reads all of them back after each rate.
TEST_F(ControlSettings, FrameRateSetsThePeriodAndBothDurations)
{
    struct Case {
        double fps;
        uint32_t avgTimePerFrame;
        int64_t frameDuration;
        const char* notice;
        const char* duration;
    };
    // Both durations count 100 ns units, 10000000 / fps. At 30 fps that is 333333.33, which rounds
    // to 333333 and has the ceiling 333334. At 60 fps it is 166666.67, so both come to 166667. At
    // 29.97 fps it is just above 333667, giving 333667 and 333668.
    const Case cases[] = {
        {30.0, 333333, 333334, " - Notice - VIDEO_FILTER_SET_FRAME_RATE - Frame rate = 30.00",
         "PsuedoFrameDur = 333334 (from 0.033333)"},
        {60.0, 166667, 166667, " - Notice - VIDEO_FILTER_SET_FRAME_RATE - Frame rate = 60.00",
         "PsuedoFrameDur = 166667 (from 0.016667)"},
        // The average is rounded, the time-stamp grid's duration is a ceiling.
        {29.97, 333667, 333668, " - Notice - VIDEO_FILTER_SET_FRAME_RATE - Frame rate = 29.97", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        double fps = c.fps;
        const size_t from = LogMark();
        EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr), S_OK);
        // The rate is stored as given and must match exactly. The period is computed, so the next
        // check allows for the last bits of rounding.
        EXPECT_EQ(m_pin->m_settings.m_dFrameRate, c.fps);
        EXPECT_DOUBLE_EQ(m_pin->m_settings.m_dFramePeriod, 1.0 / c.fps);
        EXPECT_EQ(m_pin->m_settings.m_AvgTimePerFrame, c.avgTimePerFrame);
        EXPECT_EQ(g_VideoSourceConfig.timeInterval, c.avgTimePerFrame);
        EXPECT_EQ(m_pin->m_settings.PsuedoFrameDur, c.frameDuration);
        const size_t at = Logged(c.notice, 5, from);
        // The position of the notice is the starting point for the duration line, which therefore
        // has to follow it in the log. ASSERT is needed because npos is no usable start for that
        // second search.
        ASSERT_NE(at, std::string::npos);
        if (c.duration != nullptr) {
            EXPECT_NE(Logged(c.duration, 6, at), std::string::npos);
        }
    }
}

// A refused rate must leave the rate, both durations and the shared timeInterval as they were; a
// partial update would put the time stamps out of step with the rate.
TEST_F(ControlSettings, FrameRateWithoutAUsablePeriodChangesNothing)
{
    double fps = 30.0;
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr), S_OK);
    // The two finite positive rates fail through their period. 1e-4 fps means 10000 seconds a
    // frame, or 10^11 units of 100 ns, which is more than 32 bits hold. 1e9 fps means 0.01 units,
    // which rounds to a duration of 0.
    for (const double bad : {0.0, -30.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 1e-4, 1e9}) {
        SCOPED_TRACE(bad);
        fps = bad;
        EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr), E_INVALIDARG);
        EXPECT_EQ(m_pin->m_settings.m_dFrameRate, 30.0);
        EXPECT_EQ(m_pin->m_settings.m_AvgTimePerFrame, 333333u);
        EXPECT_EQ(m_pin->m_settings.PsuedoFrameDur, 333334);
        EXPECT_EQ(g_VideoSourceConfig.timeInterval, 333333u);
    }
    // A missing argument answers E_POINTER, so the caller can tell it from an unusable rate, which
    // answers E_INVALIDARG.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, nullptr, nullptr), E_POINTER);
}

// The settings a refused command must leave as they were.
struct StreamSettings {
    uint32_t codec;
    uint16_t profile, level;
    double currentFrameRate;
    uint32_t width, height;
    uint32_t cinematicSync, anchorUpdate;
    double anchor, next, newAnchor, vsync;
    uint32_t dxVersion;

    // Takes one snapshot across the pin and the process-wide configuration, so a single comparison
    // covers what either could have changed. The values are matched to the fields by position: a
    // new field needs its value at the same place in this list.
    static StreamSettings Of(const CKVSourceOutputPin& p, const VideoSourceConfig& c)
    {
        return {p.m_settings.m_codecFourCC,       p.m_settings.m_codecProfile,     p.m_settings.m_codecLevel,       p.m_settings.m_dCurrentFrameRate,
                c.width,               c.height,             p.m_settings.m_bCinematicSync,   p.m_settings.m_bAnchorUpdate,
                p.m_settings.m_dAnchorFrameTime,  p.m_settings.m_dNextFrameTime,   p.m_settings.m_dNewAnchorFrameTime, p.m_dVsyncTime,
                p.m_settings.m_DXVersion};
    }
    bool operator==(const StreamSettings& o) const
    {
        return std::memcmp(this, &o, sizeof(*this)) == 0;
    }
};

// A codec, profile or level the encoder does not take, a rate, size or time the stream cannot be
// built from: refused where it is set, with a line at level 3, and nothing changes (no wake-up of
// the vsync wait either). The sane values around them are taken.
TEST_F(ControlSettings, ValuesTheStreamCannotUseAreRefusedAndTheOldOnesKept)
{
    // First gives each setting a good value, then takes a snapshot, then sends bad values one at a
    // time and compares with the snapshot after each. The order matters: the snapshot has to hold
    // values that differ from the bad ones, or a wrongly stored value would go unnoticed.
    const double now = CounterSeconds();
    static uint32_t avc = 0x20435641;
    static uint16_t high = 100;
    static uint16_t level51 = 51;
    static double thirty = 30.0;
    static double anchor = 0.0;
    static double vsyncFirst = 0.0;
    static double vsyncSecond = 0.0;
    // The times are assigned here and not in the initialisers, because a static is initialised
    // once per process. If the test is repeated in the same process, the times must follow the new
    // `now`.
    anchor = now - 0.1;
    vsyncFirst = now - 0.02;
    vsyncSecond = now - 0.01;
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CODEC, &avc, nullptr), S_OK);
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_PROFILE, &high, nullptr), S_OK);
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_LEVEL, &level51, nullptr), S_OK);
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &thirty, nullptr), S_OK);
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_RESOLUTION, Arg(1280), Arg(720)), S_OK);
    // Cinematic sync must be on for the update cases further down. While it is off, an update is
    // ignored with S_OK and its time is not checked at all.
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(1), &anchor), S_OK);
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_VSYNC_TIMES, &vsyncFirst, &vsyncSecond), S_OK);
    // Takes the signal that the accepted vsync times just raised. The event resets as this wait
    // succeeds, so a signal seen later in the loop can come only from a refused command.
    ASSERT_EQ(WaitForSingleObject(m_pin->m_hVsyncEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // The largest sizes the surfaces take are taken too.
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_RESOLUTION, Arg(16384), Arg(16384)), S_OK);
    // Together with the line above this marks both ends of the accepted range, 1 and 16384. The
    // refused sizes below sit just outside it, at 0 and 16385.
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_RESOLUTION, Arg(1), Arg(1)), S_OK);
    // This is the size the snapshot holds; the two extreme sizes before it are just checked for
    // acceptance and overwritten.
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_RESOLUTION, Arg(1366), Arg(768)), S_OK);
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_DX_VERSION, Arg(11), nullptr), S_OK);
    const StreamSettings before = StreamSettings::Of(*m_pin, g_VideoSourceConfig);

    // Codes that share their first bytes with an accepted one ("AVC ", "MPG2") are refused too.
    static uint32_t codecs[] = {0x12345678u, 0u, 0x34363248u /* "H264" */, 0x58435641u /* "AVCX" */,
                                0x3447504Du /* "MPG4" */, 0x20202041u /* "A   " */};
    // The refused values lie close to accepted ones: profile 110 beside the 100 taken above, and
    // level 53 beside 51. The codec must therefore be checked against known values, not just for a
    // plausible range.
    static uint16_t profiles[] = {0x1234, 0, 110};
    static uint16_t levels[] = {0x1234, 0, 53};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The table keeps pointers into this array, so it has to live as long as the table. Entries 2
    // and 3 are filled in below with NaN and infinity, before a case is built from them.
    static double rates[] = {0.0, -30.0, 0.0, 0.0, 1e-4};
    rates[2] = nan;
    rates[3] = inf;
    static double times[6];
    // The table and the loop below pick these by index: 3 (ten seconds ahead) and 4 (two hours
    // ago) have named rows, while 0, 1, 2 and 5 are added by the loop. Keep the two in step when
    // changing the order.
    const double badTimes[] = {nan, inf, -inf, now + 10.0, now - 7200.0, -1e300};
    std::copy(std::begin(badTimes), std::end(badTimes), times);
    static double goodTime = 0.0;
    // Serves as the first vsync time in the refused pairs, so the refusal must come from the
    // second time. It is used once more at the end as a valid anchor update.
    goodTime = now;

    struct Case {
        const char* name;
        UINT32 id;
        void* p1;
        void* p2;
        const char* line;  // the start of the level-3 line
    };
    const char* codecLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CODEC) - unsupported codec ";
    const char* profileLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_PROFILE) - unsupported profile ";
    const char* levelLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_LEVEL) - unsupported level ";
    const char* rateLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CURRENT_FRAME_RATE) - invalid frame rate ";
    const char* sizeLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_RESOLUTION) - unsupported size ";
    const char* modeLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE) - invalid anchor time ";
    const char* updateLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE) - invalid anchor time ";
    const char* vsyncLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_VSYNC_TIMES) - invalid vsync time ";
    const char* dxLine = "Error: CKVSource::SetParam(VIDEO_FILTER_SET_DX_VERSION) - unsupported version ";
    // Rows with a number in their line also fix its format: the codec in hexadecimal, the profile
    // and level in decimal (0x1234 as 4660). The size 65536 x 65536 has zero low 16 bits on both
    // sides and a product of 2^32, which is 0 in 32 bits, so a check on truncated values or on a
    // 32-bit area would judge it wrongly.
    std::vector<Case> cases = {
        {"codec 0x12345678", VIDEO_FILTER_SET_CODEC, &codecs[0], nullptr,
         "Error: CKVSource::SetParam(VIDEO_FILTER_SET_CODEC) - unsupported codec 0x12345678"},
        {"codec 0", VIDEO_FILTER_SET_CODEC, &codecs[1], nullptr, codecLine},
        {"codec H264", VIDEO_FILTER_SET_CODEC, &codecs[2], nullptr, codecLine},
        {"codec AVCX", VIDEO_FILTER_SET_CODEC, &codecs[3], nullptr, codecLine},
        {"codec MPG4", VIDEO_FILTER_SET_CODEC, &codecs[4], nullptr, codecLine},
        {"codec A", VIDEO_FILTER_SET_CODEC, &codecs[5], nullptr, codecLine},
        {"profile 0x1234", VIDEO_FILTER_SET_PROFILE, &profiles[0], nullptr,
         "Error: CKVSource::SetParam(VIDEO_FILTER_SET_PROFILE) - unsupported profile 4660"},
        {"profile 0", VIDEO_FILTER_SET_PROFILE, &profiles[1], nullptr, profileLine},
        {"profile 110", VIDEO_FILTER_SET_PROFILE, &profiles[2], nullptr, profileLine},
        {"level 0x1234", VIDEO_FILTER_SET_LEVEL, &levels[0], nullptr,
         "Error: CKVSource::SetParam(VIDEO_FILTER_SET_LEVEL) - unsupported level 4660"},
        {"level 0", VIDEO_FILTER_SET_LEVEL, &levels[1], nullptr, levelLine},
        {"level 53", VIDEO_FILTER_SET_LEVEL, &levels[2], nullptr, levelLine},
        {"size 0 x 0", VIDEO_FILTER_SET_RESOLUTION, Arg(0), Arg(0),
         "Error: CKVSource::SetParam(VIDEO_FILTER_SET_RESOLUTION) - unsupported size 0 x 0"},
        {"size 1280 x 0", VIDEO_FILTER_SET_RESOLUTION, Arg(1280), Arg(0), sizeLine},
        {"size 16385 x 720", VIDEO_FILTER_SET_RESOLUTION, Arg(16385), Arg(720), sizeLine},
        {"size 1280 x 16385", VIDEO_FILTER_SET_RESOLUTION, Arg(1280), Arg(16385), sizeLine},
        {"size 65536 x 65536", VIDEO_FILTER_SET_RESOLUTION, Arg(65536), Arg(65536), sizeLine},
        {"size 4294967295 x 4294967295", VIDEO_FILTER_SET_RESOLUTION, Arg(0xFFFFFFFFull), Arg(0xFFFFFFFFull),
         "Error: CKVSource::SetParam(VIDEO_FILTER_SET_RESOLUTION) - unsupported size 4294967295 x 4294967295"},
        {"cinematic anchor after now", VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(1), &times[3], modeLine},
        {"cinematic anchor two hours ago", VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(1), &times[4], modeLine},
        {"cinematic update after now", VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, &times[3], nullptr, updateLine},
        {"vsync after now", VIDEO_FILTER_SET_VSYNC_TIMES, &goodTime, &times[3], vsyncLine},
        {"vsync two hours ago", VIDEO_FILTER_SET_VSYNC_TIMES, &goodTime, &times[4], vsyncLine},
        {"direct3d 10", VIDEO_FILTER_SET_DX_VERSION, Arg(10), nullptr,
         "Error: CKVSource::SetParam(VIDEO_FILTER_SET_DX_VERSION) - unsupported version 10"},
        {"direct3d 0", VIDEO_FILTER_SET_DX_VERSION, Arg(0), nullptr, dxLine},
        {"direct3d 12", VIDEO_FILTER_SET_DX_VERSION, Arg(12), nullptr, dxLine},
        {"direct3d 4294967295", VIDEO_FILTER_SET_DX_VERSION, Arg(0xFFFFFFFFull), nullptr, dxLine},
    };
    // The loop variable must be a reference. Its address goes into the case and is used after the
    // loop has ended; a copy would be gone by then.
    for (double& rate : rates) {
        cases.push_back({"current frame rate", VIDEO_FILTER_SET_CURRENT_FRAME_RATE, &rate, nullptr, rateLine});
    }
    // Each of these times goes through all three commands that take a time, so the checks on the
    // anchor, the anchor update and the vsync time cannot drift apart.
    for (const size_t i : {size_t(0), size_t(1), size_t(2), size_t(5)}) {
        cases.push_back({"cinematic anchor not finite or absurd", VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(1),
                         &times[i], modeLine});
        cases.push_back({"cinematic update not finite or absurd", VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, &times[i],
                         nullptr, updateLine});
        cases.push_back({"vsync not finite or absurd", VIDEO_FILTER_SET_VSYNC_TIMES, &goodTime, &times[i],
                         vsyncLine});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = LogMark();
        // The argument is there but unusable, hence E_INVALIDARG. A missing argument to such
        // commands answers E_POINTER.
        EXPECT_EQ(m_ctl->SetParam(c.id, c.p1, c.p2), E_INVALIDARG);
        EXPECT_TRUE(StreamSettings::Of(*m_pin, g_VideoSourceConfig) == before);
        // A wait of 0 ms only polls the event. WAIT_TIMEOUT shows that the refused command did not
        // wake the vsync wait, which would otherwise go on with the old time.
        EXPECT_EQ(WaitForSingleObject(m_pin->m_hVsyncEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        const std::string logged = LoggedSince(from);
        const size_t at = logged.find(c.line);
        ASSERT_NE(at, std::string::npos) << logged;
        // Ties the level to this very line. The first trailer of whatever level after the text
        // must be at the same place as the first level-3 trailer. Had the line been written at
        // level 5, the first " [L=" would come earlier than a level-3 trailer of some later line,
        // and the two positions would differ.
        EXPECT_EQ(logged.find(" [L=", at), logged.find(Trailer(3), at));
    }
    // Once the values are sane again they are taken.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_PROFILE, &high, nullptr), S_OK);
    // This is taken only because cinematic sync is still on, so it also shows that the refused
    // anchor times did not switch the mode off.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, &goodTime, nullptr), S_OK);
    EXPECT_EQ(m_pin->m_settings.m_dNewAnchorFrameTime, goodTime);
}

// The capture point is given in milliseconds and stored in seconds. Zero and positive values count
// from the start of the frame period, negative ones from its end.
TEST_F(ControlSettings, CapturePointCountsBackFromThePeriodEndWhenNegative)
{
    // A negative capture point is computed from the current frame period, so the rate has to be
    // set first. At 30 fps the period is 0.033333 s, and -5 ms gives 0.033333 - 0.005 = 0.028333
    // s.
    double fps = 30.0;
    ASSERT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_FRAME_RATE, &fps, nullptr), S_OK);
    struct Case {
        int32_t ms;
        uint32_t periodic;
        double capturePoint;
        const char* notice;
    };
    const Case cases[] = {
        {-5, 1, 1.0 / 30.0 - 0.005, ": Notice - VIDEO_FILTER_SET_VSYNC_ALIGNED_VALUES: CapturePoint (-5)=(0.028333), Periodic = 1"},
        {20, 0, 0.020, ": Notice - VIDEO_FILTER_SET_VSYNC_ALIGNED_VALUES: CapturePoint (20)=(0.020000), Periodic = 0"},
        {0, 1, 0.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        const size_t from = LogMark();
        // The cast hands -5 over as 0xFFFFFFFB, with nothing set above the low 32 bits. The filter
        // has to read those 32 bits as a signed number; read as a 64-bit value they would be a
        // large positive time.
        EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_VSYNC_ALIGNED_VALUES, Arg(static_cast<uint32_t>(c.ms)),
                                  Arg(c.periodic)),
                  S_OK);
        EXPECT_DOUBLE_EQ(m_pin->m_settings.m_dCapturePoint, c.capturePoint);
        EXPECT_EQ(m_pin->m_settings.m_bPeriodic, c.periodic);
        if (c.notice != nullptr) {
            EXPECT_NE(Logged(c.notice, 5, from), std::string::npos);
        }
    }
}

// A switch depends on two things: the version asked for must be 9 or 11, and so must the current
// one. The refused requests are covered by the test of unusable values above; this one covers the
// current version.
TEST_F(ControlSettings, DirectXVersionChangesOnlyFromNineOrEleven)
{
    ASSERT_EQ(m_pin->m_settings.m_DXVersion, 9u);
    size_t from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_DX_VERSION, Arg(11), nullptr), S_OK);
    EXPECT_EQ(m_pin->m_settings.m_DXVersion, 11u);
    EXPECT_NE(Logged(": Notice - VIDEO_FILTER_SET_DX_VERSION = 11", 5, from), std::string::npos);
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_DX_VERSION, Arg(9), nullptr), S_OK);
    EXPECT_EQ(m_pin->m_settings.m_DXVersion, 9u);

    // A current version that is neither (never one the commands store) is not switched from.
    m_pin->m_settings.m_DXVersion = 10;
    // Version 11 is a valid request, so the answer is E_FAIL and not E_INVALIDARG: it is the pin's
    // state that stands in the way.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_DX_VERSION, Arg(11), nullptr), E_FAIL);
    EXPECT_EQ(m_pin->m_settings.m_DXVersion, 10u);
    m_pin->m_settings.m_DXVersion = 9;
}

// Walks through the whole cycle: on with an anchor, an update while on, off, then updates that are
// ignored. Switching on starts with no update pending, and switching off clears all three times,
// so nothing of an old anchor reaches the next session.
TEST_F(ControlSettings, CinematicSyncSetsTheAnchorAndTakesUpdatesOnlyWhileOn)
{
    // Both times must lie in the past when they are sent, since a time after now is refused. The
    // anchor is half a second old and the update a quarter of a second.
    double anchor = CounterSeconds() - 0.5;
    double update = anchor + 0.25;
    size_t from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(1), &anchor), S_OK);
    EXPECT_EQ(m_pin->m_settings.m_bCinematicSync, 1u);
    EXPECT_EQ(m_pin->m_settings.m_bAnchorUpdate, 0u);
    EXPECT_EQ(m_pin->m_settings.m_dAnchorFrameTime, anchor);
    // The next frame time starts at the anchor itself, not one period after it.
    EXPECT_EQ(m_pin->m_settings.m_dNextFrameTime, anchor);
    EXPECT_EQ(m_pin->m_settings.m_dNewAnchorFrameTime, 0.0);
    EXPECT_NE(Logged(Formatted(": Notice - VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE CS = ON, AnchorFrameTime = %f", anchor),
                     5, from),
              std::string::npos);

    from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, &update, nullptr), S_OK);
    // The update is put into a field of its own and announced by the flag m_bAnchorUpdate. Its
    // notice is at level 7, while switching the mode logs at level 5.
    EXPECT_EQ(m_pin->m_settings.m_dNewAnchorFrameTime, update);
    EXPECT_EQ(m_pin->m_settings.m_bAnchorUpdate, 1u);
    EXPECT_NE(Logged(Formatted(": Notice - VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE NewAnchorFrameTime = %f", update), 7,
                     from),
              std::string::npos);

    from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(0), nullptr), S_OK);
    EXPECT_EQ(m_pin->m_settings.m_bCinematicSync, 0u);
    EXPECT_EQ(m_pin->m_settings.m_bAnchorUpdate, 0u);
    EXPECT_EQ(m_pin->m_settings.m_dAnchorFrameTime, 0.0);
    EXPECT_EQ(m_pin->m_settings.m_dNextFrameTime, 0.0);
    EXPECT_EQ(m_pin->m_settings.m_dNewAnchorFrameTime, 0.0);
    EXPECT_NE(Logged(": Notice - VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE CS = OFF", 5, from), std::string::npos);

    // Off: an update is ignored, even without its time.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, &update, nullptr), S_OK);
    // The mode is tested before the pointer: while it is off, even a null time answers S_OK.
    // Switching on without an anchor, just below, does answer E_POINTER.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_UPDATE, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_pin->m_settings.m_dNewAnchorFrameTime, 0.0);
    EXPECT_EQ(m_pin->m_settings.m_bAnchorUpdate, 0u);
    // On without its anchor time changes nothing.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CINEMATIC_SYNC_MODE, Arg(1), nullptr), E_POINTER);
    // The missing anchor must be noticed before the mode is stored; otherwise sync would be on
    // with an anchor time of 0.
    EXPECT_EQ(m_pin->m_settings.m_bCinematicSync, 0u);
}

// An IDR request sets its own flag and makes sure that at least one frame is requested to carry
// it. It moves the count from 0 to 1 and otherwise leaves it alone.
TEST_F(ControlSettings, IdrRequestRaisesTheFrameRequestsOnlyFromZero)
{
    ASSERT_EQ(m_pin->m_nFrameRequests, 0);
    const size_t from = LogMark();
    // Traced through the test: the first IDR request takes the count from 0 to 1, the second
    // leaves it at 1, and the two frame requests below bring it to 3.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_IDR_REQUEST, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_IDR_REQUEST, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_pin->m_keyFrames.m_bIDRRequest, 1u);
    EXPECT_EQ(m_pin->m_nFrameRequests, 1);
    EXPECT_NE(Logged(": Notice - VIDEO_FILTER_IDR_REQUEST", 5, from), std::string::npos);

    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_FRAME_REQUEST, Arg(0), nullptr), S_OK);
    // The argument is no amount. A frame request with 5 adds one, just as the one with 0 does.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_FRAME_REQUEST, Arg(5), nullptr), S_OK);
    EXPECT_EQ(m_pin->m_nFrameRequests, 3);
    // Pending frame requests are not topped up by an IDR request.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_IDR_REQUEST, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_pin->m_nFrameRequests, 3);
}

// Eight threads send 2000 frame requests each, so the count must end at exactly 16000. An
// increment that is not atomic would lose some of them when two threads read the same old value,
// and the sum would come out lower.
TEST_F(ControlSettings, FrameRequestsFromManyThreadsAreAllCounted)
{
    constexpr int kThreads = 8;
    constexpr int kRequests = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kRequests; ++i) {
                m_ctl->SetParam(VIDEO_FILTER_FRAME_REQUEST, nullptr, nullptr);
                // This holds for i = 0 as well, after that thread's first frame request. The order
                // in the loop body matters: with the IDR request first, a thread could find the
                // count at 0 and raise it by one, and the total would no longer be exact.
                if (i % 100 == 0) {
                    m_ctl->SetParam(VIDEO_FILTER_IDR_REQUEST, nullptr, nullptr);  // never lowers the count
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Every thread raises the count before its first IDR request and nothing lowers it, so the
    // IDR requests never find 0: exactly the frame requests are counted.
    EXPECT_EQ(m_pin->m_nFrameRequests, kThreads * kRequests);
}

// The pending flag and the two new values belong together, and the critical section keeps a reader
// from seeing the flag with half of them written. The test holds the section itself and checks
// that the command has to wait.
TEST_F(ControlSettings, CaptureModeSwitchIsWrittenInsideThePinsCriticalSection)
{
    m_pin->m_bModeSwitchPending = 0;
    EnterCriticalSection(&m_pin->m_csCaptureMode);
    HRESULT result = E_FAIL;
    // The command needs a thread of its own. A critical section lets the thread that owns it enter
    // again, so a call from this thread would go straight through and show nothing.
    std::thread agent([&] { result = m_ctl->SetParam(VIDEO_FILTER_DYNAMIC_OPENLOOP_SWITCH, Arg(1), Arg(0)); });
    // Gives the agent's thread time to reach the section. A slow start cannot make the test fail
    // wrongly: if the thread has not run yet, the flag is still 0 as expected.
    Sleep(100);
    // Whatever the agent's thread got to, it must not have written while the section is held.
    EXPECT_EQ(m_pin->m_bModeSwitchPending, 0u);
    // The mark is set while the section is still held, so the notice found below must have been
    // logged after it was released.
    const size_t from = LogMark();
    LeaveCriticalSection(&m_pin->m_csCaptureMode);
    // The join comes before the checks because `result` and the pin's fields are written on the
    // other thread. `result` starts as E_FAIL, so a call that never returned a value cannot pass
    // for S_OK.
    agent.join();
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(m_pin->m_bModeSwitchPending, 1u);
    EXPECT_EQ(m_pin->m_newOpenLoop, 1u);
    EXPECT_EQ(m_pin->m_newPSRAllowed, 0u);
    EXPECT_NE(Logged(": Notice - VIDEO_FILTER_DYNAMIC_OPENLOOP_SWITCH: OpenLoop: 1, PSR: 0", 5, from),
              std::string::npos);
}

// The command stores the second of its two times and then signals an auto-reset event, which lets
// exactly one wait through per signal. The order of store and signal is the contract with the
// waiting thread.
TEST_F(ControlSettings, VsyncTimesStoreTheSecondTimeAndWakeTheWaitOnce)
{
    ASSERT_NE(m_pin->m_hVsyncEvent, nullptr);
    ASSERT_EQ(WaitForSingleObject(m_pin->m_hVsyncEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    double first = CounterSeconds() - 0.05;
    double second = first + 0.01;
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_VSYNC_TIMES, &first, &second), S_OK);
    EXPECT_EQ(m_pin->m_dVsyncTime, second);
    EXPECT_EQ(WaitForSingleObject(m_pin->m_hVsyncEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(m_pin->m_hVsyncEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // auto-reset

    // A waiter on another thread sees the stored time once it is woken.
    double seen = 0.0;
    // It does not matter whether this thread waits before or after the command is sent: the event
    // stays signalled until one wait takes it. If no signal comes within ten seconds, `seen` stays
    // 0.0 and the comparison fails instead of hanging.
    std::thread waiter([&] {
        if (WaitForSingleObject(m_pin->m_hVsyncEvent, 10000) == WAIT_OBJECT_0) {
            seen = m_pin->m_dVsyncTime;
        }
    });
    // The new time differs from the one stored before (first + 0.01). If the event were signalled
    // before the time was stored, the waiter could read the old value, and this difference would
    // show it.
    second = first + 0.02;
    const double expected = second;
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_VSYNC_TIMES, &first, &second), S_OK);
    waiter.join();
    EXPECT_EQ(seen, expected);

    // A missing time changes nothing and wakes nobody.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_VSYNC_TIMES, &first, nullptr), E_POINTER);
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_VSYNC_TIMES, nullptr, &second), E_POINTER);
    // Covers both refused calls above, since a signal raised by either one would still be pending
    // here.
    EXPECT_EQ(WaitForSingleObject(m_pin->m_hVsyncEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// For these ids the argument points to the data, so null means that it is missing. Commands such
// as display active take the argument itself as the value, and there null is a valid "off".
TEST_F(ControlSettings, PointerCommandsWithoutTheirDataChangeNothing)
{
    // 7 is a marker and not a usable codec. It is written straight into the pin, past the checks
    // of SetParam, so that a field that was overwritten or zeroed stands out.
    m_pin->m_settings.m_rateControl = 7;
    m_pin->m_settings.m_codecFourCC = 7;
    m_pin->m_settings.m_dCurrentFrameRate = 7.0;
    for (const UINT32 id : {7u, 17u, 20u, 22u, 23u, 24u, 25u, 26u, 28u, 29u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(m_ctl->SetParam(id, nullptr, nullptr), E_POINTER);
    }
    EXPECT_EQ(m_pin->m_settings.m_rateControl, 7u);
    EXPECT_EQ(m_pin->m_settings.m_codecFourCC, 7u);
    EXPECT_EQ(m_pin->m_settings.m_dCurrentFrameRate, 7.0);
}

// The limit works on the process-wide table of compatible modes by emptying slot 4 and filling it
// again. The test has to end with the slot restored, because later tests in the process see the
// same table.
TEST_F(ControlSettings, ModeLimitEmptiesOrRestoresThe1440Slot)
{
    uint32_t limit = 1;
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_MODE_LIMIT, &limit, nullptr), S_OK);
    EXPECT_EQ(KavuCompatibleModes[4].width, 0u);
    // A null argument must not be taken for a limit of 0, which would restore the slot. The width
    // is therefore checked again right after it.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_MODE_LIMIT, nullptr, nullptr), S_OK);  // nothing
    EXPECT_EQ(KavuCompatibleModes[4].width, 0u);
    limit = 0;
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_MODE_LIMIT, &limit, nullptr), S_OK);
    EXPECT_EQ(KavuCompatibleModes[4], (DisplayMode{1440, 900, 32}));
    // Clone topology: its outcome never changes the result.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CLONE_MODE, nullptr, nullptr), S_OK);
}

struct CallbackLog {
    void* context = nullptr;
    uint32_t code = 0;
    int calls = 0;
};
// The callback is a plain function and has no access to the fixture, so it records into this
// global. Nothing resets it: the test counts its calls from the start of the process.
CallbackLog g_callbackLog;

// Copies the code out during the call and keeps no pointer to the record, so nothing here depends
// on how long the record lives.
void RecordNotify(void* context, const NotifyRecord* record)
{
    g_callbackLog.context = context;
    g_callbackLog.code = record->code;
    ++g_callbackLog.calls;
}

TEST_F(ControlSettings, ChunkCallbackReceivesTheNotificationsWithItsContext)
{
    int context = 0;
    // SetParam takes untyped pointers, so the function's address has to be cast. The compiler then
    // no longer checks the signature: RecordNotify must match what the notifier calls.
    void* const callback = reinterpret_cast<void*>(&RecordNotify);
    const size_t from = LogMark();
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CHUNK_CALLBACK, callback, &context), S_OK);
    char line[128];
    std::snprintf(line, sizeof(line), ": Notice - VIDEO_FILTER_SET_CHUNK_CALLBACK = %p, %p", callback,
                  static_cast<void*>(&context));
    EXPECT_NE(Logged(line, 5, from), std::string::npos);

    // The log is read right after this call with no waiting, so the test relies on the callback
    // running before the post returns.
    PostNotifyFrameStarted(7);
    EXPECT_EQ(g_callbackLog.calls, 1);
    EXPECT_EQ(g_callbackLog.context, &context);
    EXPECT_EQ(g_callbackLog.code, static_cast<uint32_t>(kNotifyFrameStarted));

    // Removing the callback is more than a check. The registered context is a local variable of
    // this test, and a notification after its end would otherwise be given a dangling pointer.
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_CHUNK_CALLBACK, nullptr, nullptr), S_OK);
    PostNotifyFrameStarted(8);
    EXPECT_EQ(g_callbackLog.calls, 1);
}

// Bitmap headers of a splash file: the 14-byte file header and the 40-byte information header.
std::string SplashHeaders(LONG width, LONG height)
{
    // Builds 14 + 40 = 54 bytes with no pixel data, which is all the size lookup needs. The type
    // 0x4D42 is stored low byte first and reads "BM" in the file. The headers are filled in
    // without checks, so callers can ask for sizes the filter has to turn down.
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 32;
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof(file));
    bytes.append(reinterpret_cast<const char*>(&info), sizeof(info));
    return bytes;
}

// Sets LOCALAPPDATA (wide) for the life of the object and removes it again.
class ScopedLocalAppData {
public:
    explicit ScopedLocalAppData(const std::wstring& folder) { SetEnvironmentVariableW(L"LOCALAPPDATA", folder.c_str()); }
    ~ScopedLocalAppData() { SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr); }
    // A copy would remove the variable when it is destroyed, while the original is still in scope
    // and the test still depends on it.
    ScopedLocalAppData(const ScopedLocalAppData&) = delete;
    ScopedLocalAppData& operator=(const ScopedLocalAppData&) = delete;
};

// For each profile folder and each kind of bitmap file, a new filter is made and told to show the
// splash screen. The size must come from the file when its headers are complete and sensible, and
// be 1280 x 720 in the other cases.
TEST_F(ControlSettings, SplashScreenTakesTheBitmapSizeOr1280x720)
{
    // The pin's temporary folder is below the local application data folder it finds at creation;
    // the second profile's name is outside the ANSI code page (Cyrillic and CJK).
    struct Profile {
        const char* name;
        const wchar_t* folder;
    };
    const Profile profiles[] = {
        {"ANSI profile", L"splash-appdata"},
        {"profile outside the ANSI code page", L"splash-\u043F\u0440\u043E\u0444\u0438\u043B\u044C-\u4F4D\u56FE"},
    };
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.name);
        const std::wstring appData = kvtest::ExeDirW() + L"\\" + profile.folder;
        const std::wstring temp = appData + L"\\Temp";
        // CreateDirectoryW makes just the last folder of a path, so the parent comes first. The
        // results are not checked, since a folder left by an earlier run serves as well.
        CreateDirectoryW(appData.c_str(), nullptr);
        CreateDirectoryW(temp.c_str(), nullptr);
        const std::wstring splash = temp + L"\\KavuSplashScreen.bmp";
        // Must be set before a filter is created, because the pin works out its temporary folder
        // at that moment. It lasts for one pass of the profile loop.
        ScopedLocalAppData env(appData);

        struct Case {
            const char* name;
            bool present;
            std::string bytes;
            uint32_t width;
            uint32_t height;
        };
        const std::string headers = SplashHeaders(320, 200);
        // The headers take 54 bytes and are enough by themselves. Cut to 50 bytes, the information
        // header is incomplete and the default size applies. A negative height marks a top-down
        // bitmap and also leads to the default. 16384 is the largest side accepted, so a height of
        // 16384 is kept while a width of 16385 is not.
        const Case cases[] = {
            {"no bitmap", false, "", 1280, 720},
            {"bitmap", true, headers + std::string(16, '\0'), 320, 200},
            {"headers only", true, headers, 320, 200},
            {"short information header", true, headers.substr(0, 50), 1280, 720},
            {"top-down bitmap", true, SplashHeaders(320, -200), 1280, 720},
            {"empty width", true, SplashHeaders(0, 200), 1280, 720},
            {"wider than any surface", true, SplashHeaders(16385, 200), 1280, 720},
            {"as high as the largest surface", true, SplashHeaders(320, 16384), 320, 16384},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Clears away the file of the case before. Without it, a case that expects no bitmap
            // would find an old one. The call may fail when there is no file, and that is fine.
            DeleteFileW(splash.c_str());
            if (c.present) {
                ASSERT_TRUE(kvtest::WriteFileBytes(splash, c.bytes.data(), c.bytes.size()));
            }
            HRESULT hr = E_FAIL;
            CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
            ASSERT_NE(object, nullptr);
            // A CUnknown object starts with a reference count of 0. This takes the test's own
            // reference, so that releasing the interface later does not delete the filter too
            // early.
            object->NonDelegatingAddRef();
            CKVSource* filter = static_cast<CKVSource*>(object);
            IKavuFilterInterface* ctl = nullptr;
            ASSERT_EQ(filter->NonDelegatingQueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&ctl)),
                      S_OK);
            EXPECT_TRUE(std::wstring(filter->OutputPin()->m_szTempFolder) == temp + L"\\");

            // The display id and the sizes get values that match none of the expected results, so
            // each check below proves a write by the command and not a value left by the previous
            // case.
            KavuDisplayId = 5;
            g_VideoSourceConfig.width = g_VideoSourceConfig.alignedWidth = 1;
            g_VideoSourceConfig.height = g_VideoSourceConfig.alignedHeight = 1;
            EXPECT_EQ(ctl->SetParam(VIDEO_FILTER_SET_SPLASH_SCREEN, Arg(1), nullptr), S_OK);
            EXPECT_EQ(filter->OutputPin()->m_settings.m_bSplashScreen, 1u);
            EXPECT_EQ(KavuDisplayId, kNoKavuDisplayId);
            EXPECT_EQ(g_VideoSourceConfig.width, c.width);
            EXPECT_EQ(g_VideoSourceConfig.alignedWidth, c.width);
            EXPECT_EQ(g_VideoSourceConfig.height, c.height);
            EXPECT_EQ(g_VideoSourceConfig.alignedHeight, c.height);
            // The interface and the filter share one count: 1 after the first reference, 2 after
            // the query, 1 after this release. The 0 expected next shows that the filter kept no
            // further reference to itself and is gone before the next case.
            ctl->Release();
            EXPECT_EQ(filter->NonDelegatingRelease(), 0u);
        }
        // RemoveDirectoryW removes empty folders only, so the order is file, inner folder, outer
        // folder.
        DeleteFileW(splash.c_str());
        RemoveDirectoryW(temp.c_str());
        RemoveDirectoryW(appData.c_str());
    }
}

const wchar_t kTestKey[] = L"Software\\Veloq Corporation\\QorAgentTest";

// Accepts a value of whatever type and then insists on binary data of exactly 8 bytes, so a vector
// stored with the wrong type or length counts as absent. A longer value already fails in the call,
// because it does not fit the size passed in. `out` is meaningful only when this returns true.
bool ReadIv(uint8_t out[8])
{
    DWORD size = 8;
    DWORD type = 0;
    return RegGetValueW(HKEY_CURRENT_USER, kTestKey, L"RIV Binary", RRF_RT_ANY, &type, out, &size) == ERROR_SUCCESS &&
           type == REG_BINARY && size == 8;
}

// Setting a vector always reaches the process-wide configuration. It is written to the registry as
// well only if the test key is already there, and the command must not create that key. The test
// goes through both situations in turn.
TEST_F(ControlSettings, StreamVectorIsTakenAndKeptInTheTestKeyOnlyWhenItExists)
{
    HKEY existing = nullptr;
    // A key that exists belongs to somebody else, and this test would overwrite its vector and
    // delete it at the end. So it is left alone and the test is skipped.
    const bool hadKey = RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &existing) == ERROR_SUCCESS;
    if (hadKey) {
        RegCloseKey(existing);
        GTEST_SKIP() << "the test key exists already; it is not this test's to change";
    }

    uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, iv, nullptr), S_OK);
    EXPECT_EQ(std::memcmp(g_VideoSourceConfig.streamIV, iv, 8), 0);
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &key), ERROR_SUCCESS);  // not created

    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Differs from the first vector in each byte, so the value read back must come from this
    // command.
    uint8_t next[8] = {9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(m_ctl->SetParam(VIDEO_FILTER_SET_STREAM_IV, next, nullptr), S_OK);
    EXPECT_EQ(std::memcmp(g_VideoSourceConfig.streamIV, next, 8), 0);
    uint8_t stored[8] = {};
    EXPECT_TRUE(ReadIv(stored));
    EXPECT_EQ(std::memcmp(stored, next, 8), 0);
    // Leaves the registry as it was found. If the key stayed behind, the next run would take it
    // for someone else's and skip the test.
    RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey);
}

}  // namespace
