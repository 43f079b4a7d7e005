// Bitmap and black frames end to end, in one process, with the real encoder (CVrek_Encode) over
// the dispatcher and the stand-in encoding library found under its default name beside this
// executable:
// - bitmap frames on the Direct3D 9 path, the main encoder started on the Direct3D 9 device and
//   its device manager: a test picture, then a file that does not fit (black);
// - black frames on the Direct3D 11 compose device, the black encoder started on the surfaces
//   of GetSurfacesBlack, as the pin starts it.
//
// The streams, and the frames they must decode to, are left in this executable's folder;
// ComposeBitmapRoadCheck.sh (a separate native test) decodes them with ffmpeg and compares.
#include "ComposeBitmapTestSupport.h"
#include "ComposeD3D9TestSupport.h"
#include "ComposePinEncoderSettings.h"

#include "compose/ComposeInterface.h"
#include "encoder/Vrek_Encode.h"

#include <d3d11.h>

#include <memory>

using namespace composepin;
using namespace composebitmaptest;

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 3 / 2;
constexpr uint32_t kPictureFrames = 10;
constexpr uint32_t kUnfitFrames = 5;
constexpr uint32_t kBlackFrames = 10;
const uint8_t kStreamIV[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class ComposeBitmapRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        composed3d9test::ResetGfx();
        composed3d9test::DropD3D9Manager();
        // The encoder's registry overrides would change the stream the pin asks for.
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Veloq Corporation\\Veloq Kavu\\AVC_2.1");
        m_output.assign(kFrameBytes, 0);
    }
    void TearDown() override
    {
        if (m_encoder) {
            m_encoder->Shutdown(0);
            m_encoder.reset();
        }
        ReleaseSurfacesBlack();
        UninitCompose();
        composed3d9test::DropD3D9Manager();
    }

    // The pin's encoder set-up on the compose device: the Direct3D 9 device and manager (no
    // surfaces), or the Direct3D 11 device and context with the given surfaces.
    HRESULT StartEncoder(uint32_t d3dVersion, ID3D11Texture2D* const* textures, ID3D11Texture2D* const* staging,
                         uint32_t count, ID3D11Buffer* const* p8, uint32_t p8Count)
    {
        m_encoder.reset(new CVrek_Encode());
        CVrek_Encode& e = *m_encoder;
        e.SetDefaultParams(0, kPinRateControl, kStreamIV);
        vrkVideoParam copy;
        e.GetVideoParams(&copy);
        ApplyPinEncoderSettings(e, copy);
        SetTargetBitrate(copy.vrk.TargetKbps);
        HRESULT hr = e.InitBuffers(&copy, kWidth, kHeight, uint32_t(copy.vrk.BufferSizeInKB) * 1024, 0);
        if (FAILED(hr)) {
            return hr;
        }
        return e.StartEncoder(&copy, GetComposeContext(), GetComposeDevice(), d3dVersion, textures, staging, count, p8,
                              p8Count);
    }

    // Appends one encoded frame to `stream` and the frame it must show to `expectedFile`.
    void Keep(HRESULT hr, uint32_t encodedSize, const std::string& stream, const std::string& expectedFile,
              const std::vector<uint8_t>& expected)
    {
        ASSERT_EQ(hr, S_OK);
        ASSERT_GT(encodedSize, 0u);
        ASSERT_LE(encodedSize, kFrameBytes);
        ASSERT_TRUE(kvtest::WriteFileBytes(stream, m_output.data(), encodedSize, true));
        ASSERT_TRUE(kvtest::WriteFileBytes(expectedFile, expected.data(), expected.size(), true));
    }

    std::unique_ptr<CVrek_Encode> m_encoder;
    std::vector<uint8_t> m_output;
};

TEST_F(ComposeBitmapRoad, BitmapFramesDecodeToThePictureOrToBlack)
{
    const std::string dir = ExeDir();
    const std::string stream = dir + "bitmap_frames.h264";
    const std::string expectedFile = dir + "bitmap_frames_expected.nv12";
    DeleteFileA(stream.c_str());
    DeleteFileA(expectedFile.c_str());

    const std::vector<Bgrx> picture = QuadrantPicture(kWidth, kHeight);
    const std::string good = dir + "road_picture.bmp";
    const std::string unfit = dir + "road_topdown.bmp";
    BitmapFields topDown;
    topDown.height = -int32_t(kHeight);
    ASSERT_TRUE(WriteWholeFile(kvtest::Wide(good), MakeBitmapFile(picture, kWidth, kHeight, {})));
    ASSERT_TRUE(WriteWholeFile(kvtest::Wide(unfit), MakeBitmapFile(picture, kWidth, kHeight, topDown)));

    ASSERT_EQ(InitCompose(9, kWidth, kHeight), S_OK);
    ASSERT_EQ(StartEncoder(9, nullptr, nullptr, 0, nullptr, 0), S_OK);

    const std::vector<uint8_t> pictureNV12 = PictureNV12(picture, kWidth, kHeight);
    std::vector<uint8_t> blackNV12(kFrameBytes, 128);
    std::fill(blackNV12.begin(), blackNV12.begin() + size_t(kWidth) * kHeight, uint8_t(16));
    for (uint32_t n = 0; n < kPictureFrames + kUnfitFrames; ++n) {
        SCOPED_TRACE(n);
        const bool showPicture = n < kPictureFrames;
        uint32_t encodedSize = 0, composeTime = 0, encodeTime = 0, copyTime = 0, isKeyFrame = 0;
        uint64_t cipherCounter = 0;
        const std::wstring path = kvtest::Wide(showPicture ? good : unfit);
        const HRESULT hr = GetFrameEncodedDataFromBitmap(m_output.data(), path.c_str(), kWidth, kHeight, &encodedSize,
                                                         m_encoder.get(), &composeTime, &encodeTime, &copyTime,
                                                         &cipherCounter, n == 0, &isKeyFrame, n);
        Keep(hr, encodedSize, stream, expectedFile, showPicture ? pictureNV12 : blackNV12);
        if (n == 0) {
            EXPECT_EQ(isKeyFrame, 1u);
        }
    }
    EXPECT_EQ(KvGfx_GetCounter(KVGFX_COUNT_COMPOSES), 0) << "bitmap frames compose nothing";
    DeleteFileA(good.c_str());
    DeleteFileA(unfit.c_str());
}

TEST_F(ComposeBitmapRoad, BlackEncoderFramesDecodeToLumaZeroAndChroma128)
{
    const std::string dir = ExeDir();
    const std::string stream = dir + "black_frames.h264";
    const std::string expectedFile = dir + "black_frames_expected.nv12";
    DeleteFileA(stream.c_str());
    DeleteFileA(expectedFile.c_str());

    ASSERT_EQ(InitCompose(11, kWidth, kHeight), S_OK);
    ID3D11Texture2D* textures[8] = {};
    ID3D11Texture2D* staging[8] = {};
    ID3D11Buffer* p8[8] = {};
    ASSERT_EQ(GetSurfacesBlack(textures, staging, p8, kHeight, kWidth), S_OK);
    ASSERT_EQ(StartEncoder(11, textures, staging, 8, p8, 8), S_OK);

    std::vector<uint8_t> black(kFrameBytes, 128);
    std::fill(black.begin(), black.begin() + size_t(kWidth) * kHeight, uint8_t(0));
    for (uint32_t n = 0; n < kBlackFrames; ++n) {
        SCOPED_TRACE(n);
        uint32_t encodedSize = 0, encodeTime = 0, copyTime = 0, isKeyFrame = 0;
        uint64_t cipherCounter = 0;
        const HRESULT hr = GetFrameEncodedBlackData(m_output.data(), &encodedSize, m_encoder.get(), &encodeTime,
                                                    &copyTime, &cipherCounter, n == 0, &isKeyFrame, n);
        Keep(hr, encodedSize, stream, expectedFile, black);
    }
}

} // namespace
