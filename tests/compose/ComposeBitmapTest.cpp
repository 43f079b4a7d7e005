// Bitmap frames of the compose interface on its Direct3D 9 path (graphics stand-in): the bitmap
// file reader's header checks, the picture that lands in the video processor's output surface
// (mirrored to top row first, converted to NV12), black for every file that does not fit, and the
// reuse of the frame buffers. No encoder is given, so every call ends with the encoder's E_POINTER
// and the surface shows what would have been encoded.
#include "ComposeBitmapTestSupport.h"
#include "ComposeD3D9TestSupport.h"

#include "compose/ComposeBitmapFile.h"
#include "compose/ComposeInterface.h"
#include "compose/ComposeInterfaceState.h"
#include "compose/HWProcessor.h"

#include <cstdlib>
#include <functional>

using namespace composebitmaptest;
using namespace composed3d9test;

namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;
constexpr uint32_t kUnset = 0xDEADBEEFu;

std::wstring TestFile(const char* name)
{
    return ExeDirWide() + kvtest::Wide(name);
}

// --- The file reader ------------------------------------------------------------------------------

struct FileCase {
    const char* name;
    std::function<void(BitmapFields&, std::vector<uint8_t>&)> spoil; // changes fields, then bytes
    bool readable;
};

const std::vector<Bgrx> kPicture = QuadrantPicture(kWidth, kHeight);
const uint32_t kNeed = kWidth * kHeight * 4;

std::vector<uint8_t> SpoiltFile(const FileCase& c)
{
    BitmapFields fields;
    std::vector<uint8_t> none;
    c.spoil(fields, none);
    std::vector<uint8_t> file = MakeBitmapFile(kPicture, kWidth, kHeight, fields);
    c.spoil(fields, file);
    return file;
}

const FileCase kFileCases[] = {
    {"valid", [](BitmapFields&, std::vector<uint8_t>&) {}, true},
    {"pixel data further in", [](BitmapFields& f, std::vector<uint8_t>&) { f.pixelOffset = 138; }, true},
    {"bit-field masks", [](BitmapFields& f, std::vector<uint8_t>&) { f.compression = 3; }, true},
    {"headers only half there", [](BitmapFields&, std::vector<uint8_t>& b) { if (!b.empty()) b.resize(30); }, false},
    {"pixel data one byte short",
     [](BitmapFields&, std::vector<uint8_t>& b) {
         if (!b.empty()) b.pop_back(); // the declared size still claims the whole frame
     },
     false},
    {"declared size one byte short", [](BitmapFields& f, std::vector<uint8_t>&) { f.fileSize = 54 + kNeed - 1; }, false},
    {"declared size claims more than the file holds",
     [](BitmapFields& f, std::vector<uint8_t>& b) {
         f.fileSize = 54 + kNeed + 4096;
         if (!b.empty()) b.resize(54 + kNeed / 2);
     },
     false},
    // Offset past the declared size: the size minus the offset wraps around as an unsigned number.
    {"pixel offset past the declared size", [](BitmapFields& f, std::vector<uint8_t>&) { f.pixelOffset = 0xFFFFFF00u; }, false},
    {"pixel offset inside the headers", [](BitmapFields& f, std::vector<uint8_t>&) { f.pixelOffset = 20; }, false},
    {"core header size", [](BitmapFields& f, std::vector<uint8_t>&) { f.infoSize = 12; }, false},
    {"24 bits per pixel", [](BitmapFields& f, std::vector<uint8_t>&) { f.bitCount = 24; }, false},
    {"8 bits per pixel", [](BitmapFields& f, std::vector<uint8_t>&) { f.bitCount = 8; }, false},
    {"run-length compressed", [](BitmapFields& f, std::vector<uint8_t>&) { f.compression = 1; }, false},
    {"top-down", [](BitmapFields& f, std::vector<uint8_t>&) { f.height = -int32_t(kHeight); }, false},
    {"wider than asked", [](BitmapFields& f, std::vector<uint8_t>&) { f.width = kWidth + 1; }, false},
    {"lower than asked", [](BitmapFields& f, std::vector<uint8_t>&) { f.height = kHeight - 2; }, false},
    {"huge dimensions", [](BitmapFields& f, std::vector<uint8_t>&) { f.width = 0x40000000; f.height = 0x40000000; }, false},
    {"empty file", [](BitmapFields&, std::vector<uint8_t>& b) { b.clear(); }, false},
};

TEST(ComposeBitmapFile, ReadsOnlyFilesWhoseHeadersFitTheFrameAndTheFile)
{
    const std::wstring path = TestFile("reader_case.bmp");
    for (const FileCase& c : kFileCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = SpoiltFile(c);
        ASSERT_TRUE(WriteWholeFile(path, file));
        // Guard bytes behind the frame buffer must survive whatever the file says.
        std::vector<uint8_t> pixels(kNeed + 64, 0xAB);
        const bool read = ReadBitmapFilePixels(path.c_str(), kWidth, kHeight, pixels.data(), kNeed);
        EXPECT_EQ(read, c.readable);
        for (size_t i = kNeed; i < pixels.size(); ++i) {
            ASSERT_EQ(pixels[i], 0xAB) << "byte " << i << " behind the buffer was written";
        }
        if (read) {
            // The pixel data as it lies in the file: bottom row first.
            const uint32_t offset = file[10] | (file[11] << 8);
            EXPECT_EQ(std::memcmp(pixels.data(), &file[offset], kNeed), 0);
        }
    }
    DeleteFileW(path.c_str());
}

TEST(ComposeBitmapFile, RefusesMissingFilesAndBuffersSmallerThanTheFrame)
{
    std::vector<uint8_t> pixels(kNeed, 0);
    EXPECT_FALSE(ReadBitmapFilePixels(TestFile("no_such_file.bmp").c_str(), kWidth, kHeight, pixels.data(), kNeed));
    EXPECT_FALSE(ReadBitmapFilePixels(nullptr, kWidth, kHeight, pixels.data(), kNeed));

    const std::wstring path = TestFile("reader_small.bmp");
    ASSERT_TRUE(WriteWholeFile(path, MakeBitmapFile(kPicture, kWidth, kHeight, BitmapFields())));
    EXPECT_FALSE(ReadBitmapFilePixels(path.c_str(), kWidth, kHeight, pixels.data(), kNeed - 1));
    EXPECT_TRUE(ReadBitmapFilePixels(path.c_str(), kWidth, kHeight, pixels.data(), kNeed));
    DeleteFileW(path.c_str());
}

// --- Frames into the output surface --------------------------------------------------------------

class ComposeBitmapFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetGfx();
        DropD3D9Manager();
    }
    void TearDown() override
    {
        UninitCompose();
        DropD3D9Manager();
        for (const std::wstring& path : m_files) {
            DeleteFileW(path.c_str());
        }
    }

    std::wstring WriteBitmap(const char* name, const std::vector<uint8_t>& bytes)
    {
        const std::wstring path = TestFile(name);
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        m_files.push_back(path);
        return path;
    }

    // One bitmap frame without an encoder; the result is then the encoder step's E_POINTER.
    HRESULT Frame(const std::wstring& path, uint32_t width, uint32_t height, uint32_t* composeTime = nullptr)
    {
        uint32_t encodedSize = kUnset, encodeTime = 0, copyTime = 0, isKeyFrame = 0;
        uint64_t cipherCounter = 0;
        const HRESULT hr = GetFrameEncodedDataFromBitmap(nullptr, path.c_str(), width, height, &encodedSize, nullptr,
                                                         composeTime, &encodeTime, &copyTime, &cipherCounter, 0,
                                                         &isKeyFrame, 7);
        EXPECT_EQ(encodedSize, 0u);
        return hr;
    }

    static IDirect3DSurface9* Surface() { return g_hwProcessor->GetOutputSurface(); }

    // Bytes of the frame's area of the surface that differ from `expected` by more than 2.
    static size_t FrameDifferences(const std::vector<uint8_t>& expected, uint32_t width, uint32_t height)
    {
        const SurfaceSize size = SizeOf(Surface());
        const std::vector<uint8_t> surface = ReadNV12(Surface());
        size_t bad = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                bad += std::abs(surface[size_t(y) * size.width + x] - expected[size_t(y) * width + x]) > 2;
            }
        }
        for (uint32_t y = 0; y < height / 2; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                bad += std::abs(surface[size_t(size.height + y) * size.width + x] -
                                expected[size_t(height + y) * width + x]) > 2;
            }
        }
        return bad;
    }

    static std::vector<uint8_t> BlackNV12(uint32_t width, uint32_t height)
    {
        // Pixels of 0 convert to studio-range black: luma 16, chroma 128.
        std::vector<uint8_t> frame(size_t(width) * height * 3 / 2, 128);
        std::fill(frame.begin(), frame.begin() + size_t(width) * height, uint8_t(16));
        return frame;
    }

    std::vector<std::wstring> m_files;
};

TEST_F(ComposeBitmapFrame, FailsTheDeviceCheckWithoutAVideoProcessor)
{
    const std::wstring path = WriteBitmap("no_processor.bmp", MakeBitmapFile(kPicture, kWidth, kHeight, {}));
    EXPECT_EQ(Frame(path, kWidth, kHeight), E_FAIL);
    EXPECT_EQ(g_bitmapBgra, nullptr);
}

TEST_F(ComposeBitmapFrame, ShowsThePictureTopRowFirst)
{
    ASSERT_EQ(InitCompose(9, kWidth, kHeight), S_OK);
    const std::wstring path = WriteBitmap("picture.bmp", MakeBitmapFile(kPicture, kWidth, kHeight, {}));
    uint32_t composeTime = kUnset;
    EXPECT_EQ(Frame(path, kWidth, kHeight, &composeTime), E_POINTER);
    EXPECT_NE(composeTime, kUnset);
    EXPECT_EQ(FrameDifferences(PictureNV12(kPicture, kWidth, kHeight), kWidth, kHeight), 0u);
}

// A profile folder whose name the ANSI code page cannot hold (Cyrillic and CJK): the file is still
// found and its picture composed.
TEST_F(ComposeBitmapFrame, ShowsThePictureFromAFolderOutsideTheAnsiCodePage)
{
    ASSERT_EQ(InitCompose(9, kWidth, kHeight), S_OK);
    const std::wstring folder = ExeDirWide() + L"\u043F\u0440\u043E\u0444\u0438\u043B\u044C-\u4F4D\u56FE";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\picture.bmp";
    ASSERT_TRUE(WriteWholeFile(path, MakeBitmapFile(kPicture, kWidth, kHeight, {})));
    m_files.push_back(path);
    EXPECT_EQ(Frame(path, kWidth, kHeight), E_POINTER);
    EXPECT_EQ(FrameDifferences(PictureNV12(kPicture, kWidth, kHeight), kWidth, kHeight), 0u);
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
}

// The surface's height is rounded up to 16 (1088 rows for 1080): the chroma must land behind all
// of its rows, where the encoder reads it.
TEST_F(ComposeBitmapFrame, PlacesChromaBehindAllRowsOfAPaddedSurface)
{
    constexpr uint32_t w = 1920, h = 1080;
    ASSERT_EQ(InitCompose(9, w, h), S_OK);
    ASSERT_EQ(SizeOf(Surface()).height, 1088u);
    const std::vector<Bgrx> picture = QuadrantPicture(w, h);
    const std::wstring path = WriteBitmap("picture1080.bmp", MakeBitmapFile(picture, w, h, {}));
    EXPECT_EQ(Frame(path, w, h), E_POINTER);
    EXPECT_EQ(FrameDifferences(PictureNV12(picture, w, h), w, h), 0u);
}

TEST_F(ComposeBitmapFrame, GivesBlackForEveryFileThatDoesNotFit)
{
    ASSERT_EQ(InitCompose(9, kWidth, kHeight), S_OK);
    const std::wstring good = WriteBitmap("good.bmp", MakeBitmapFile(kPicture, kWidth, kHeight, {}));
    const std::wstring bad = WriteBitmap("bad.bmp", {});
    for (const FileCase& c : kFileCases) {
        if (c.readable) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // First a picture, so that black cannot be what the surface held before.
        ASSERT_EQ(Frame(good, kWidth, kHeight), E_POINTER);
        ASSERT_EQ(FrameDifferences(PictureNV12(kPicture, kWidth, kHeight), kWidth, kHeight), 0u);
        ASSERT_TRUE(WriteWholeFile(bad, SpoiltFile(c)));
        EXPECT_EQ(Frame(bad, kWidth, kHeight), E_POINTER) << "the file's problem must not fail the frame";
        EXPECT_EQ(FrameDifferences(BlackNV12(kWidth, kHeight), kWidth, kHeight), 0u);
    }
    SCOPED_TRACE("missing file");
    ASSERT_EQ(Frame(good, kWidth, kHeight), E_POINTER);
    EXPECT_EQ(Frame(TestFile("missing.bmp"), kWidth, kHeight), E_POINTER);
    EXPECT_EQ(FrameDifferences(BlackNV12(kWidth, kHeight), kWidth, kHeight), 0u);
}

TEST_F(ComposeBitmapFrame, RefusesFramesLargerThanTheOutputSurface)
{
    ASSERT_EQ(InitCompose(9, kWidth, kHeight), S_OK);
    const std::wstring path = WriteBitmap("picture.bmp", MakeBitmapFile(kPicture, kWidth, kHeight, {}));
    ASSERT_EQ(Frame(path, kWidth, kHeight), E_POINTER);
    const std::vector<uint8_t> before = ReadNV12(Surface());
    const struct {
        uint32_t width, height;
    } tooLarge[] = {{kWidth + 16, kHeight}, {kWidth, kHeight + 16}, {0x40000000u, 0x40000000u}, {0, kHeight}};
    for (const auto& size : tooLarge) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        EXPECT_EQ(Frame(path, size.width, size.height), E_FAIL);
        EXPECT_EQ(ReadNV12(Surface()), before);
        EXPECT_EQ(g_bitmapBgraSize, kNeed);
    }
}

TEST_F(ComposeBitmapFrame, GrowsTheBuffersOnlyForLargerFramesAndUninitFreesThem)
{
    ASSERT_EQ(InitCompose(9, 1920, 1080), S_OK);
    const std::wstring small = WriteBitmap("small.bmp", MakeBitmapFile(QuadrantPicture(1280, 720), 1280, 720, {}));
    const std::wstring large = WriteBitmap("large.bmp", MakeBitmapFile(QuadrantPicture(1920, 1080), 1920, 1080, {}));

    ASSERT_EQ(Frame(small, 1280, 720), E_POINTER);
    ASSERT_NE(g_bitmapBgra, nullptr);
    EXPECT_EQ(g_bitmapBgraSize, 1280u * 720 * 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_chromaScratchAligned) % 32, 0u);
    EXPECT_GE(g_chromaScratchAligned, g_chromaScratch);
    EXPECT_LT(g_chromaScratchAligned, g_chromaScratch + 32);

    ASSERT_EQ(Frame(large, 1920, 1080), E_POINTER);
    EXPECT_EQ(g_bitmapBgraSize, 1920u * 1080 * 4);
    EXPECT_EQ(FrameDifferences(PictureNV12(QuadrantPicture(1920, 1080), 1920, 1080), 1920, 1080), 0u);
    const uint8_t* frameBuffer = g_bitmapBgra;
    const uint8_t* scratch = g_chromaScratch;

    ASSERT_EQ(Frame(small, 1280, 720), E_POINTER);
    EXPECT_EQ(g_bitmapBgra, frameBuffer);
    EXPECT_EQ(g_chromaScratch, scratch);
    EXPECT_EQ(FrameDifferences(PictureNV12(QuadrantPicture(1280, 720), 1280, 720), 1280, 720), 0u);

    EXPECT_EQ(UninitCompose(), S_OK);
    EXPECT_EQ(g_bitmapBgra, nullptr);
    EXPECT_EQ(g_chromaScratch, nullptr);
    EXPECT_EQ(g_chromaScratchAligned, nullptr);
}

TEST_F(ComposeBitmapFrame, AFailedLockSkipsTheConversionButStillEncodes)
{
    ASSERT_EQ(InitCompose(9, kWidth, kHeight), S_OK);
    const std::wstring path = WriteBitmap("picture.bmp", MakeBitmapFile(kPicture, kWidth, kHeight, {}));
    const std::vector<uint8_t> before = ReadNV12(Surface());
    KvGfx_SetFault(KVGFX_FAULT_D3D9_LOCK, 0, 0, 1);
    EXPECT_EQ(Frame(path, kWidth, kHeight), E_POINTER);
    EXPECT_EQ(ReadNV12(Surface()), before);
}

} // namespace
