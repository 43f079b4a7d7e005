// The output pin's pure pieces: the pacing grid, the time-stamp grid, the key-frame decision and
// GOP position, and the configuration loaders over the real (Wine) registry.
#include "filter/FramePacingGrid.h"
#include "filter/KVSource.h"
#include "filter/KVSourceOutputPin.h"
#include "filter/FrameTimestamp.h"
#include "filter/KeyFrameDecision.h"
#include "filter/VideoSourceConfig.h"
#include "PinTestSupport.h"
#include "support/PlayedTrust.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <thread>

namespace {

// --- pacing grid ---------------------------------------------------------------------------

TEST(PinPacingGrid, GridPointsAroundAnAnchor)
{
    struct Case {
        double anchor, t, period, before;
    } cases[] = {
        {10.0, 10.05, 0.0166, 10.0498},  // after the anchor
        {10.0, 10.0166, 0.0166, 10.0166},  // exactly on the grid
        {10.0, 9.99, 0.0166, 9.9834},    // before the anchor
        {10.0, 10.0, 0.0166, 10.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(GridPointBefore(c.anchor, c.t, c.period), c.before, 1e-9) << c.t;
        EXPECT_NEAR(GridPointAfter(c.anchor, c.t, c.period), c.before + c.period, 1e-9) << c.t;
    }
}

TEST(PinPacingGrid, CountingRefusesReversedInputs)
{
    uint32_t n = 99;
    EXPECT_EQ(PeriodsBetween(1.0, 1.05, 0.02, &n), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(PeriodsBetween(2.0, 1.0, 0.02, &n), E_FAIL);
    EXPECT_EQ(PeriodsBetween(1.0, 2.0, 0.02, nullptr), E_FAIL);

    EXPECT_EQ(GridPointsCrossed(100.0, 100.02, 100.04, 0.0166, &n), S_OK);
    EXPECT_EQ(n, 1u);  // 100.0332 lies between
    EXPECT_EQ(GridPointsCrossed(100.0, 100.02, 100.03, 0.0166, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GridPointsCrossed(100.05, 100.02, 100.06, 0.0166, &n), E_FAIL);
}

TEST(PinPacingGrid, VsyncSlotAfterCapturePoint)
{
    // Woken at 100.02 on a grid anchored at 100.0 with no grid point crossed: next slot 100.0372.
    EXPECT_NEAR(GridPointAfter(100.0, 100.02, 0.0166) + 0.004, 100.0372, 1e-9);
}

// --- time-stamp grid -----------------------------------------------------------------------

TEST(PinTimestamp, GridPlacement)
{
    const int64_t dur = 333334;
    const int64_t last = 10000000;
    struct Case {
        int64_t now;
        bool openLoop;
        int64_t pts;
    } cases[] = {
        {10500000, true, 10333334},   // remainder 166,666 is not above 166,667
        {10500001, true, 10333334},   // a tie (remainder exactly 166,667) keeps the grid point before
        {10500002, true, 10666668},   // one unit past the tie goes up
        {10500000, false, 10666668},  // vsync-aligned always takes the next grid point
        {10600000, true, 10666668},
        {10600000, false, 10666668},
        {10100000, true, 10333334},   // rounds to last: moved one duration on
        {10100000, false, 10333334},
        {9900000, true, 10333334},    // clock went back less than one duration
        {9900000, false, 10333334},
        {9500000, true, 10333334},    // clock went back more than one duration: still one on
        {9500000, false, 10333334},
        {last + 5 * dur, true, last + 5 * dur},
        {last + 5 * dur, false, last + 6 * dur},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextPresentationTime(last, c.now, dur, c.openLoop), c.pts) << c.now << " open " << c.openLoop;
    }
}

TEST(PinTimestamp, NoGridWithoutDuration)
{
    EXPECT_EQ(NextPresentationTime(100, 12345, 0, true), 12345);
    EXPECT_EQ(NextPresentationTime(100, 12345, -5, false), 12345);
}

// --- key frames ----------------------------------------------------------------------------

KeyFrameState Screening()
{
    KeyFrameState s;
    s.m_bEnableIDRScreening = 1;
    return s;
}

TEST(PinKeyFrames, InitialIntervalForcesEveryThirtiethFrameUpToSixty)
{
    KeyFrameState s;
    s.m_initialIDRInterval = 30;
    s.m_initialIDRLastFrame = 60;
    for (uint32_t frame = 0; frame <= 120; ++frame) {
        uint32_t note = 0;
        const uint32_t force = DecideKeyFrame(s, frame, 0, &note);
        const bool expected = frame == 0 || frame == 30 || frame == 60;
        EXPECT_EQ(force != 0, expected) << frame;
        EXPECT_EQ(note == kKeyFrameNoteInitial, expected) << frame;
    }
}

TEST(PinKeyFrames, ScreeningPostponesRequestsWithinHalfASecond)
{
    KeyFrameState s = Screening();
    // A key frame at clock 1000 ms.
    NoteEncodedFrame(s, 1, 10, 1000);
    EXPECT_EQ(s.m_bFirstKeyFrameSent, 1);

    // Request 200 ms later: postponed and counted, the request itself consumed.
    s.m_bIDRRequest = 1;
    EXPECT_EQ(DecideKeyFrame(s, 11, 1200, nullptr), 0u);
    EXPECT_EQ(s.m_nPostponedIDRs, 1u);
    EXPECT_EQ(s.m_bIDRRequest, 0u);
    // Still inside the half second: nothing.
    EXPECT_EQ(DecideKeyFrame(s, 12, 1499, nullptr), 0u);
    // The first frame at least 500 ms after the key frame is forced.
    EXPECT_EQ(DecideKeyFrame(s, 13, 1500, nullptr), 1u);
    NoteEncodedFrame(s, 1, 13, 1500);
    EXPECT_EQ(s.m_nPostponedIDRs, 0u);
    EXPECT_EQ(DecideKeyFrame(s, 14, 2500, nullptr), 0u);
}

TEST(PinKeyFrames, RequestBeforeAnyKeyFrameIsHonouredWithWarning)
{
    KeyFrameState s = Screening();
    s.m_bIDRRequest = 1;
    uint32_t note = 0;
    EXPECT_EQ(DecideKeyFrame(s, 5, 0, &note), 1u);
    EXPECT_EQ(note, kKeyFrameNoteBeforeFirstKey);
    EXPECT_EQ(s.m_bIDRRequest, 0u);
}

TEST(PinKeyFrames, WithoutScreeningTheRequestStandsUntilTheCallerClearsIt)
{
    KeyFrameState s;
    NoteEncodedFrame(s, 1, 0, 0);
    s.m_bIDRRequest = 1;
    EXPECT_EQ(DecideKeyFrame(s, 1, 10, nullptr), 1u);
    EXPECT_EQ(s.m_bIDRRequest, 1u);  // the frame code clears it after the encode
    EXPECT_EQ(s.m_bFirstKeyFrameSent, 0);
}

TEST(PinKeyFrames, ClockWrapUsesSignedDifference)
{
    KeyFrameState s = Screening();
    NoteEncodedFrame(s, 1, 0, INT32_MAX - 100);
    s.m_bIDRRequest = 1;
    // 300 ms later across the wrap of the 32-bit clock: still within the half second.
    EXPECT_EQ(DecideKeyFrame(s, 1, INT32_MIN + 199, nullptr), 0u);
    EXPECT_EQ(s.m_nPostponedIDRs, 1u);
}

TEST(PinKeyFrames, RefreshPeriodFollowsKeyFramesAndPeriodEnds)
{
    KeyFrameState s;
    s.m_refreshInterval = 15;
    s.m_nextRefreshFrame = 15;
    NoteEncodedFrame(s, 0, 14, 0);
    EXPECT_EQ(s.m_nextRefreshFrame, 15u);
    NoteEncodedFrame(s, 0, 15, 0);  // the period ends
    EXPECT_EQ(s.m_nextRefreshFrame, 30u);
    NoteEncodedFrame(s, 1, 20, 0);  // a key frame restarts it
    EXPECT_EQ(s.m_nextRefreshFrame, 35u);
}

TEST(PinKeyFrames, GopPosition)
{
    uint32_t gop = 0;
    for (int i = 1; i <= 14; ++i) {
        gop = NextGopFrame(gop, 15, 0);
        EXPECT_EQ(gop, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(NextGopFrame(gop, 15, 0), 0u);
    EXPECT_EQ(NextGopFrame(5, 15, 1), 0u);   // a forced key frame restarts the GOP
    EXPECT_EQ(NextGopFrame(5, 0, 0), 6u);    // no GOP size: only forced restarts
}

// --- configuration -------------------------------------------------------------------------

const wchar_t kProductKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";
const wchar_t kTestKey[] = L"Software\\Veloq Corporation\\QorAgentTest";

// The loaders as a user's own process runs them, where the user's hive names the copy file.
class PinConfig : public ::testing::Test {
protected:
    void SetUp() override { ClearKeys(); }
    void TearDown() override { ClearKeys(); }
    static void ClearKeys()
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    }

    kvtest::ScopedProcessTrust m_trust{kvtest::kUsersProcess};

    static void SetDword(const wchar_t* key, const wchar_t* name, DWORD value)
    {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof(value)), ERROR_SUCCESS);
    }
    static void SetString(const wchar_t* name, const wchar_t* text)
    {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, name, REG_SZ, text,
                                  static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    static VideoSourceConfig Cleared()
    {
        VideoSourceConfig c;
        std::memset(&c, 0, sizeof(c));
        return c;
    }
};

TEST_F(PinConfig, NeitherKeyGivesZerosExceptDisplayIdAndTraceFrames)
{
    VideoSourceConfig c = Cleared();
    EXPECT_EQ(LoadTestSettings(&c), 0);
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_EQ(c.wirelessDisplayId, -1);
    // The product key is missing: nothing else is read, so even the trace-mark count stays 0 ...
    EXPECT_EQ(c.traceMarkFrameCount, 0u);
    // ... while an existing but empty product key gives its defaults.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, nullptr, REG_SZ, L"", sizeof(wchar_t)), ERROR_SUCCESS);
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_EQ(c.traceMarkFrameCount, 30u);
    EXPECT_EQ(c.alignedWidth, 0u);
    EXPECT_EQ(c.sendNonEncodedStream, 0u);
    EXPECT_EQ(c.outToFilePath[0], L'\0');
    EXPECT_EQ(c.fileSourceActive, 0u);
    uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(c.streamIV, zero, 8), 0);
}

TEST_F(PinConfig, ProductValuesAndBlankOutFilePath)
{
    SetDword(kProductKey, L"VideoScreenWidth", 1366);
    SetDword(kProductKey, L"VideoScreenHeight", 768);
    SetDword(kProductKey, L"VideoSourceSendNonEncodedStream", 1);
    SetDword(kProductKey, L"VideoXPerfFrameCount", 12);
    SetString(L"VideoSourceOutToFile", L" C:\\out.h264");
    VideoSourceConfig c = Cleared();
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_EQ(c.alignedWidth, 1366u);
    EXPECT_EQ(c.alignedHeight, 768u);
    EXPECT_EQ(c.sendNonEncodedStream, 1u);
    EXPECT_EQ(c.traceMarkFrameCount, 12u);
    EXPECT_EQ(c.outToFilePath[0], L'\0');  // a leading blank counts as empty

    SetString(L"VideoSourceOutToFile", L"C:\\out.h264");
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_STREQ(c.outToFilePath, L"C:\\out.h264");
}

TEST_F(PinConfig, OverlongOutFilePathStaysTerminated)
{
    // 300 characters: more than the 520-byte limit, so the value cannot be read at all.
    std::wstring longPath(300, L'a');
    SetString(L"VideoSourceOutToFile", longPath.c_str());
    VideoSourceConfig c = Cleared();
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_EQ(c.outToFilePath[0], L'\0');
    // Exactly 260 characters without room for the terminator: cut, and terminated.
    std::wstring full(260, L'b');
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, L"VideoSourceOutToFile", REG_BINARY, full.data(), 520),
              ERROR_SUCCESS);
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_EQ(wcsnlen(c.outToFilePath, 260), 259u);
}

TEST_F(PinConfig, FileSourceCompleteness)
{
    SetDword(kProductKey, L"VideoUseFileSource", 1);
    SetString(L"VideoSourceFileName", L"C:\\clip.yuv");
    SetDword(kProductKey, L"VideoScreenWidth", 640);
    SetDword(kProductKey, L"VideoScreenHeight", 480);
    VideoSourceConfig c = Cleared();
    // The frame interval is missing: -1, and nothing after it is read.
    EXPECT_EQ(LoadSourceConfig(&c), -1);
    EXPECT_EQ(c.fileSourceActive, 0u);
    EXPECT_EQ(c.inputAlignedTo16, 0u);
    EXPECT_STREQ(c.fileSourceName, L"C:\\clip.yuv");

    SetDword(kProductKey, L"VideoTimeInterval100ns", 333333);
    SetDword(kProductKey, L"VideoLoop", 7);
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_EQ(c.fileSourceActive, 1u);
    EXPECT_EQ(c.inputAlignedTo16, 1u);
    EXPECT_EQ(c.loop, 1u);
    EXPECT_EQ(c.timeInterval, 333333u);

    SetDword(kProductKey, L"VideoScreenInputPaddedTo16", 0);
    EXPECT_EQ(LoadSourceConfig(&c), 0);
    EXPECT_EQ(c.inputAlignedTo16, 0u);
}

// A service has no desktop for the message box, which would never return there: incomplete
// file-source settings are logged instead and the check answers at once.
TEST_F(PinConfig, IncompleteFileSourceInAServiceOpensNoMessageBox)
{
    kvtest::ScopedProcessTrust service(kvtest::kServiceProcess);
    SetDword(kProductKey, L"VideoUseFileSource", 1);
    VideoSourceConfig c = Cleared();
    EXPECT_EQ(CheckFileSource(&c), -1);
}

TEST_F(PinConfig, TestKeyDisplayIdAndVector)
{
    SetDword(kTestKey, L"Kavu display id", 7);
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, L"RIV Binary", REG_BINARY, iv, 8), ERROR_SUCCESS);
    VideoSourceConfig c = Cleared();
    EXPECT_EQ(LoadTestSettings(&c), 0);
    EXPECT_EQ(c.wirelessDisplayId, 7);
    EXPECT_EQ(std::memcmp(c.streamIV, iv, 8), 0);

    // A vector longer than 8 bytes leaves the field as it was.
    const uint8_t longer[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, L"RIV Binary", REG_BINARY, longer, 9), ERROR_SUCCESS);
    EXPECT_EQ(LoadTestSettings(&c), 0);
    EXPECT_EQ(std::memcmp(c.streamIV, iv, 8), 0);
}

TEST_F(PinConfig, CheckFileSourceStartsFromAFreshRecord)
{
    VideoSourceConfig c = Cleared();
    c.width = 1234;
    c.sendNonEncodedStream = 1;
    EXPECT_EQ(CheckFileSource(&c), 0);
    EXPECT_EQ(c.width, 0u);
    EXPECT_EQ(c.sendNonEncodedStream, 0u);
    EXPECT_EQ(c.wirelessDisplayId, -1);
    EXPECT_EQ(CheckFileSource(nullptr), -1);
}

// --- pacing on a pin outside a graph (the waits run on the test's thread) --------------------

using PinPacing = kvtest::PinOutsideGraph;

TEST_F(PinPacing, CheckMediaTypeBySubtypeAndMode)
{
    const GUID h264 = {0x8d2d71cb, 0x243f, 0x45e3, {0xb2, 0xd8, 0x5f, 0xd7, 0x96, 0x7e, 0xc0, 0x9b}};
    const uint32_t avc = MAKEFOURCC('A', 'V', 'C', ' ');
    const uint32_t mpg2 = MAKEFOURCC('M', 'P', 'G', '2');
    struct Case {
        GUID major, sub;
        uint32_t codec, nonEncoded;
        HRESULT expected;
    } cases[] = {
        {MEDIATYPE_Video, h264, avc, 0, S_OK},
        {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, avc, 0, VFW_E_TYPE_NOT_ACCEPTED},
        {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, mpg2, 0, S_OK},
        {MEDIATYPE_Video, h264, mpg2, 0, S_OK},  // H.264 whatever the codec setting
        {MEDIATYPE_Video, MEDIASUBTYPE_NV12, avc, 0, VFW_E_TYPE_NOT_ACCEPTED},
        {MEDIATYPE_Audio, h264, avc, 0, VFW_E_TYPE_NOT_ACCEPTED},
        {MEDIATYPE_Video, MEDIASUBTYPE_NV12, avc, 1, S_OK},
        {MEDIATYPE_Video, h264, avc, 1, VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& c : cases) {
        m_pin->m_settings.m_codecFourCC = c.codec;
        g_VideoSourceConfig.sendNonEncodedStream = c.nonEncoded;
        CMediaType type;
        type.SetType(&c.major);
        type.SetSubtype(&c.sub);
        EXPECT_EQ(m_pin->CheckMediaType(&type), c.expected);
    }
    g_VideoSourceConfig.sendNonEncodedStream = 0;
}

TEST_F(PinPacing, LateOpenLoopWaitReportsTheSlotsPassed)
{
    // A period of a quarter second keeps the grid sums exact in binary.
    m_pin->m_dFramePeriod = 0.25;
    m_pin->m_bInPSR = 0;
    m_pin->m_nPSRHoldOff = 0;
    const double last = m_pin->NowSeconds() - 2.5 * 0.25;
    m_pin->m_dAnchorFrameTime = last;
    m_pin->m_dNextFrameTime = last;
    m_pin->m_dLastFrameTime = last;
    m_pin->m_nFrameNumber = 7;
    uint32_t produced = 0;
    EXPECT_EQ(m_pin->WaitOpenLoop(&produced), S_OK);
    // The slot found is two periods after the last one, already passed: frames 7 and 8 skipped.
    EXPECT_DOUBLE_EQ(m_pin->m_dNextFrameTime, last + 0.5);
    EXPECT_DOUBLE_EQ(m_pin->m_dLastFrameTime, last + 0.5);
    EXPECT_EQ(m_pin->m_nFrameNumber, 9u);
}

TEST_F(PinPacing, OnTimeOpenLoopWaitsReportNothing)
{
    m_pin->m_dFramePeriod = 0.25;
    m_pin->m_bInPSR = 0;
    m_pin->m_nPSRHoldOff = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_pin->WaitOpenLoop(nullptr), S_OK);
    }
    EXPECT_EQ(m_pin->m_nFrameNumber, 0u);
    EXPECT_GE(m_pin->NowSeconds() + 1e-3, m_pin->m_dLastFrameTime);
}

TEST_F(PinPacing, SkippedFramesNeedMoreThanOnePeriod)
{
    m_pin->m_dFramePeriod = 0.25;
    m_pin->m_bInPSR = 0;
    struct Case {
        double from, to;
        uint32_t inPsr;
        uint32_t advance;
    } cases[] = {
        {1.0, 1.25, 0, 0},  // one period: nothing reported
        {1.0, 1.5, 0, 2},
        {1.0, 2.0, 0, 4},
        {2.0, 1.0, 0, 0},   // reversed
    };
    for (const Case& c : cases) {
        const uint32_t before = m_pin->m_nFrameNumber;
        m_pin->CountSkippedFrames(c.from, c.to, c.inPsr);
        EXPECT_EQ(m_pin->m_nFrameNumber - before, c.advance) << c.from << " " << c.to;
    }
    // Slots skipped in PSR are not reported.
    m_pin->m_bInPSR = 1;
    m_pin->m_nPSRExitFrames = 0;
    const uint32_t before = m_pin->m_nFrameNumber;
    m_pin->CountSkippedFrames(1.0, 2.0, 1);
    EXPECT_EQ(m_pin->m_nFrameNumber, before);
}

TEST_F(PinPacing, PsrRefreshFrameCount)
{
    m_pin->m_keyFrames.m_nextRefreshFrame = 30;
    m_pin->m_keyFrames.m_refreshInterval = 15;
    m_pin->m_psrEntryFrame = 25;
    int32_t frames = 0;
    m_pin->GetPsrRefreshFrames(&frames);
    EXPECT_EQ(frames, 20);
}

TEST_F(PinPacing, PanelSelfRefreshFromStreamStartToAnUpdateRequest)
{
    m_pin->m_dFramePeriod = 0.02;
    m_pin->m_bPSRAllowed = 1;
    m_pin->m_nPSRExitFrames = 2;  // the initial exit of a stream
    ASSERT_EQ(m_pin->m_bInPSR, 1u);
    ASSERT_EQ(m_pin->m_nPSRHoldOff, 1u);

    m_pin->WaitOpenLoop(nullptr);  // exit frame 2 -> 1
    EXPECT_EQ(m_pin->m_nPSRExitFrames, 1u);
    EXPECT_EQ(m_pin->m_bInPSR, 1u);
    m_pin->WaitOpenLoop(nullptr);  // the last exit frame: PSR is left, with a hold-off
    EXPECT_EQ(m_pin->m_nPSRExitFrames, 0u);
    EXPECT_EQ(m_pin->m_bInPSR, 0u);
    EXPECT_EQ(m_pin->m_nPSRHoldOff, 1u);
    m_pin->WaitOpenLoop(nullptr);  // the hold-off frame
    EXPECT_EQ(m_pin->m_nPSRHoldOff, 0u);

    // The next wait enters PSR and produces nothing until the agent asks for an update.
    uint32_t produced = 0;
    std::thread waiter([&] { m_pin->WaitOpenLoop(&produced); });
    while (m_pin->m_bInPSR == 0) {
        Sleep(1);
    }
    InterlockedIncrement(&m_pin->m_nFrameRequests);
    InterlockedIncrement(&m_pin->m_nFrameRequests);
    waiter.join();
    EXPECT_EQ(produced, 1u);
    EXPECT_EQ(m_pin->m_bInPSR, 0u);
    EXPECT_EQ(m_pin->m_nPSRHoldOff, 1u);
    EXPECT_EQ(m_pin->m_nFrameRequests, 1);  // two requests: one more frame still due
}

TEST_F(PinPacing, CaptureModeSwitchEndsPsr)
{
    m_pin->m_dFramePeriod = 0.02;
    m_pin->m_bPSRAllowed = 1;
    m_pin->m_bInPSR = 0;
    m_pin->m_nPSRHoldOff = 0;
    std::thread waiter([&] { m_pin->WaitOpenLoop(nullptr); });
    while (m_pin->m_bInPSR == 0) {
        Sleep(1);
    }
    m_pin->m_bModeSwitchPending = 1;
    waiter.join();
    EXPECT_EQ(m_pin->m_bInPSR, 0u);
    EXPECT_EQ(m_pin->m_nPSRHoldOff, 1u);
}

}  // namespace
