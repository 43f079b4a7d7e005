// The compose service's record-fuzz mode: it replays exactly from its seed, writes only inside the
// records it was handed, and off it leaves the driver's answers alone.
#include "GfxTestChains.h"

using namespace gfxtest;

namespace {

struct Answers {
    std::vector<HRESULT> results;
    std::vector<uint8_t> bytes;
};

// Forty compose calls (0x100 and 0x102) into records with guard bytes on both sides.
Answers FuzzedCalls(D3D11Chain& c, uint64_t seed, uint32_t percent)
{
    KvGfx_SetRecordFuzz(seed, percent);
    Answers a;
    for (int i = 0; i < 20; ++i) {
        for (uint32_t code : {0x100u, 0x102u}) {
            const uint32_t size = code == 0x100 ? 8 : 20;
            std::vector<uint8_t> buffer(size + 32, 0xAB);
            a.results.push_back(c.Extension(code, nullptr, 0, buffer.data() + 16, size));
            for (size_t g = 0; g < 16; ++g) {
                EXPECT_EQ(buffer[g], 0xAB) << "before the record of " << code;
                EXPECT_EQ(buffer[16 + size + g], 0xAB) << "behind the record of " << code;
            }
            a.bytes.insert(a.bytes.end(), buffer.begin() + 16, buffer.begin() + 16 + size);
        }
    }
    return a;
}

}  // namespace

class GfxRecordFuzz : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        ASSERT_EQ(c.Open(256, 128), S_OK);
    }
    D3D11Chain c;
};

TEST_F(GfxRecordFuzz, ReplaysFromItsSeedInsideTheRecords) {
    const Answers first = FuzzedCalls(c, 77, 100);
    EXPECT_EQ(KvGfx_GetRecordFuzzHits(), 40u);
    const Answers again = FuzzedCalls(c, 77, 100);
    EXPECT_EQ(first.results, again.results);
    EXPECT_EQ(first.bytes, again.bytes);
    const Answers other = FuzzedCalls(c, 78, 100);
    EXPECT_NE(first.bytes, other.bytes);
}

TEST_F(GfxRecordFuzz, OffOrAfterResetTheDriverAnswersAsUsual) {
    FuzzedCalls(c, 5, 100);
    KvGfx_Reset();
    uint32_t counts[2] = {};
    EXPECT_EQ(c.Extension(0x100, nullptr, 0, counts, 8), S_OK);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(counts[1], 2u);
    EXPECT_EQ(KvGfx_GetRecordFuzzHits(), 0u);

    const Answers none = FuzzedCalls(c, 5, 0);
    for (HRESULT hr : none.results)
        EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(KvGfx_GetRecordFuzzHits(), 0u);
}
