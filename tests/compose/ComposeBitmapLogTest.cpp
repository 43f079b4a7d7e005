// The log lines of the bitmap and black frames, as they arrive at the agent's log pipe (this test
// plays the pipe's server end): the black surfaces' creation, each of its failures, the black
// encoder's failure, and the refusal of a bitmap frame larger than the output surface. All carry
// the compose interface's source name.
//
// The encoder is replaced at link time: this file defines ComposeEncodeFrame, the compose
// interface's one call into the encoder.
#include "ComposeD3D9TestSupport.h"
#include "support/LogPipeServer.h"

#include "compose/ComposeEncodeStep.h"
#include "compose/ComposeInterface.h"

#include <d3d11.h>

#include <string>

using kvtest::LogPipeServer;

HRESULT ComposeEncodeFrame(CVrek_Encode*, void*, uint8_t*, uint32_t*, uint32_t, uint32_t*, uint32_t*, uint64_t*,
                           uint32_t*, uint32_t)
{
    return E_ABORT;
}

namespace {

const std::string kTrailer3 = " [L=3][M=COMPOSEVIDSRC][F=ComposeInterface.cpp: ";
const std::string kTrailer6 = " [L=6][M=COMPOSEVIDSRC][F=ComposeInterface.cpp: ";

// One server for the whole process: logging connects once, at the first record.
LogPipeServer* g_server = nullptr;

class ComposeBitmapLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_server = new LogPipeServer(); }
    void SetUp() override
    {
        ASSERT_TRUE(g_server->Ok());
        composed3d9test::ResetGfx();
        composed3d9test::DropD3D9Manager();
    }
    void TearDown() override
    {
        ReleaseSurfacesBlack();
        UninitCompose();
        composed3d9test::DropD3D9Manager();
    }

    HRESULT Create() { return GetSurfacesBlack(m_textures, m_staging, m_p8, 64, 64); }

    // What arrived since `from`, up to a marker that shows everything before it has arrived.
    std::string LoggedSince(size_t from)
    {
        g_server->Flush("bitmap-log-marker");
        return g_server->Since(from);
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    ID3D11Texture2D* m_textures[8] = {};
    ID3D11Texture2D* m_staging[8] = {};
    ID3D11Buffer* m_p8[8] = {};
};

TEST_F(ComposeBitmapLog, BlackSurfacesWithoutADirect3D11DeviceNameBothNullPointers)
{
    const size_t from = g_server->Size();
    EXPECT_EQ(Create(), E_FAIL);
    const std::string logged = LoggedSince(from);
    const size_t at = logged.find("Error found unexpected NULL device pointer d3dDevice(");
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    EXPECT_NE(line.find("), d3dContext("), std::string::npos) << line;
    EXPECT_NE(line.find(kTrailer3), std::string::npos) << line;
}

TEST_F(ComposeBitmapLog, BlackSurfacesReportEveryObjectMade)
{
    ASSERT_EQ(InitCompose(11, 64, 64), S_OK);
    const size_t from = g_server->Size();
    ASSERT_EQ(Create(), S_OK);
    const std::string logged = LoggedSince(from);
    EXPECT_EQ(Count(logged, "GetSurfacesBlackpd3dDevice "), 1u) << logged;
    EXPECT_EQ(Count(logged, "GetSurfacesBlack- Created Texture 2D - surf ["), 8u);
    EXPECT_EQ(Count(logged, "GetSurfacesBlack- Created Texture 2D - staging["), 8u);
    EXPECT_EQ(Count(logged, "P8 surface ptr["), 8u);
    EXPECT_NE(logged.find("GetSurfacesBlack- Created Texture 2D - surf [7] "), std::string::npos);
    EXPECT_NE(logged.find("GetSurfacesBlack- Created Texture 2D - staging[7]  "), std::string::npos);
    EXPECT_NE(logged.find("P8 surface ptr[7] = "), std::string::npos);
    EXPECT_EQ(Count(logged, kTrailer6), 25u);
}

TEST_F(ComposeBitmapLog, EachBlackSurfaceFailureHasItsLine)
{
    const struct {
        const char* name;
        KvGfxFault fault;
        int32_t skip;
        std::string line;
    } cases[] = {
        {"4th texture", KVGFX_FAULT_CREATE_TEXTURE, 3, "GetSurfacesBlack- Create Texture 2D failed" + kTrailer3},
        {"1st staging texture", KVGFX_FAULT_CREATE_TEXTURE, 8,
         "GetSurfacesBlack- Create Texture 2D failed  - staging" + kTrailer3},
        {"1st P8 buffer", KVGFX_FAULT_CREATE_BUFFER, 0, "Failed to create P8 texture (0x8007000E)" + kTrailer3},
        {"map", KVGFX_FAULT_MAP, 0, "Mapping texture failed" + kTrailer6},
    };
    ASSERT_EQ(InitCompose(11, 64, 64), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KvGfx_SetFault(c.fault, E_OUTOFMEMORY, c.skip, 1);
        const size_t from = g_server->Size();
        EXPECT_FALSE(SUCCEEDED(Create()));
        ReleaseSurfacesBlack();
        const std::string logged = LoggedSince(from);
        EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        if (c.fault == KVGFX_FAULT_CREATE_TEXTURE && c.skip == 3) {
            EXPECT_EQ(Count(logged, "GetSurfacesBlack- Created Texture 2D - surf ["), 3u);
        }
        if (c.fault == KVGFX_FAULT_MAP) {
            EXPECT_NE(logged.find("Writing to Black frames failed, deleting surfaces" + kTrailer6), std::string::npos);
        }
    }
}

TEST_F(ComposeBitmapLog, BlackEncoderFailureIsLoggedWithItsResult)
{
    const size_t from = g_server->Size();
    uint8_t out[4];
    uint32_t size = 0, t = 0, key = 0;
    uint64_t counter = 0;
    EXPECT_EQ(GetFrameEncodedBlackData(out, &size, nullptr, &t, &t, &counter, 0, &key, 3), E_ABORT);
    const std::string logged = LoggedSince(from);
    EXPECT_NE(logged.find("GetFrameEncodedBlackDataFailed to start Black encoder -2147467260.000000 " + kTrailer6),
              std::string::npos)
        << logged;
}

TEST_F(ComposeBitmapLog, BitmapFrameLargerThanTheSurfaceIsNamed)
{
    ASSERT_EQ(InitCompose(9, 64, 48), S_OK);
    const size_t from = g_server->Size();
    uint32_t size = 0, t = 0, key = 0;
    uint64_t counter = 0;
    EXPECT_EQ(GetFrameEncodedDataFromBitmap(nullptr, L"none.bmp", 1280, 720, &size, nullptr, &t, &t, &t, &counter, 0,
                                            &key, 0),
              E_FAIL);
    const std::string logged = LoggedSince(from);
    EXPECT_NE(logged.find("GetFrameEncodedDataFromBitmap frame 1280x720 does not fit the output surface 64x48" +
                          kTrailer3),
              std::string::npos)
        << logged;
}

} // namespace
