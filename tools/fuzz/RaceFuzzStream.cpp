// What a run delivered and whether it is well formed: the grabber's recorder, the connected media
// type, an independent reading of the H.264 sequence parameter set, and the run's checks.
#include "RaceFuzz.h"

#include "IKavuMediaSample.h"

#include <dvdmedia.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace racefuzz {

namespace {

// Enough of a sample's start for its parameter sets.
constexpr size_t kHeadBytes = 512;

// MEDIASUBTYPE_H264 as the pin offers it.
const GUID kSubtypeH264 = graphplumbing::kMediaSubtypeH264;

// Reads bits of a NAL unit's payload with the emulation-prevention bytes taken out.
class BitReader {
public:
    // Drops each 3 that follows two zero bytes: 00 00 03 01 becomes 00 00 01. The zero count
    // restarts at the dropped byte, so in 00 00 03 00 00 03 both are removed.
    BitReader(const uint8_t* data, size_t size)
    {
        int zeros = 0;
        for (size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            m_bytes.push_back(data[i]);
        }
    }
    // An overrun is never cleared, so a caller may read a whole structure and ask once at the end.
    bool Ok() const { return !m_overrun; }
    // Reads n bits, highest first. Past the end it answers 0 and notes the overrun.
    uint32_t Bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const size_t byte = m_pos >> 3;
            if (byte >= m_bytes.size()) {
                m_overrun = true;
                return 0;
            }
            v = (v << 1) | ((m_bytes[byte] >> (7 - (m_pos & 7))) & 1u);
            ++m_pos;
        }
        return v;
    }
    // Unsigned Exp-Golomb: n zeros, a one, then n more bits give 2^n - 1 plus those bits. For
    // 00101, n is 2 and the bits are 01, so the value is 3 + 1 = 4.
    uint32_t Ue()
    {
        int zeros = 0;
        while (Bits(1) == 0) {
            // Past the end Bits keeps answering 0, so without the Ok test the loop would go on
            // counting. More than 31 zeros would not fit the 32-bit result and is treated as an
            // overrun.
            if (!Ok() || ++zeros > 31) {
                m_overrun = true;
                return 0;
            }
        }
        return zeros == 0 ? 0 : ((1u << zeros) - 1 + Bits(zeros));
    }
    // Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2.
    int32_t Se()
    {
        const uint32_t k = Ue();
        return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_overrun = false;
};

// The values are not needed, but they decide how many bits the list takes: once `next` is 0 no
// further deltas are coded. A first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends the reading
// after one code.
void SkipScalingList(BitReader& r, int count)
{
    int32_t last = 8, next = 8;
    for (int j = 0; j < count && r.Ok(); ++j) {
        if (next != 0) {
            next = (last + r.Se() + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Walks the fields in their coded order. Those without use here must still be read, since their
// lengths vary and the size comes after them.
SpsSize ReadSps(BitReader& r)
{
    SpsSize s;
    const uint32_t profile = r.Bits(8);
    r.Bits(16);  // constraint flags, level
    r.Ue();      // seq_parameter_set_id
    // Profiles outside the list below do not code the chroma format; 4:2:0 is then implied.
    uint32_t chroma = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128) {
        chroma = r.Ue();
        if (chroma == 3) {
            r.Bits(1);
        }
        r.Ue();
        r.Ue();
        r.Bits(1);
        if (r.Bits(1) != 0) {
            // 4:4:4 has twelve lists instead of eight; the first six are 4x4 with 16 entries, the
            // rest 8x8 with 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (r.Bits(1) != 0) {
                    SkipScalingList(r, i < 6 ? 16 : 64);
                }
            }
        }
    }
    r.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Bits(1);
        r.Se();
        r.Se();
        const uint32_t cycle = r.Ue();
        // The count comes from the stream, so the loop is bounded by 256 and by the end of the
        // data.
        for (uint32_t i = 0; i < cycle && i < 256 && r.Ok(); ++i) {
            r.Se();
        }
    }
    r.Ue();      // max_num_ref_frames
    r.Bits(1);   // gaps_in_frame_num_value_allowed_flag
    const uint32_t mbWidth = r.Ue() + 1;
    const uint32_t mapHeight = r.Ue() + 1;
    const uint32_t frameMbsOnly = r.Bits(1);
    if (frameMbsOnly == 0) {
        r.Bits(1);
    }
    r.Bits(1);  // direct_8x8_inference_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Bits(1) != 0) {
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    // One check covers all the reads above; on an overrun `found` stays false and the sizes stay
    // 0.
    if (!r.Ok()) {
        return s;
    }
    // Cropping is coded in chroma units, and vertically doubled again when frames may be coded as
    // fields. At 160x120 in 4:2:0 with frames only, 10 by 8 macroblocks give a coded 160x128, and
    // a bottom crop of 4 units removes 8 rows.
    const uint32_t unitX = chroma == 1 || chroma == 2 ? 2 : 1;
    const uint32_t unitY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    s.codedWidth = mbWidth * 16;
    s.codedHeight = mapHeight * 16 * (2 - frameMbsOnly);
    const uint32_t cropX = (cropLeft + cropRight) * unitX, cropY = (cropTop + cropBottom) * unitY;
    // Cropping away the whole picture counts as unreadable: the coded size is filled in, but
    // `found` stays false.
    if (cropX >= s.codedWidth || cropY >= s.codedHeight) {
        return s;
    }
    s.width = s.codedWidth - cropX;
    s.height = s.codedHeight - cropY;
    s.found = true;
    return s;
}

}  // namespace

// The comparison is exact, including case. A name added to this table has to be added to
// GroupNames by hand.
uint32_t GroupByName(const std::string& name)
{
    static const struct {
        const char* name;
        uint32_t group;
    } kGroups[] = {
        {"encoded", kGroupEncoded}, {"size", kGroupSize},           {"callback", kGroupCallback},
        {"dx", kGroupDx},           {"dx-invalid", kGroupDxInvalid}, {"sink", kGroupSink},
        {"codec", kGroupCodec},     {"query", kGroupQuery},          {"inside", kGroupInside},
    };
    for (const auto& g : kGroups) {
        if (name == g.name) {
            return g.group;
        }
    }
    return 0;
}

const char* GroupNames()
{
    return "encoded, size, callback, dx, dx-invalid, sink, codec, query, inside";
}

// Copies what the checks need, because the sample is not held after the return. The mutex is taken
// only to append, so a Take on the driver's thread does not wait for the copying.
STDMETHODIMP Recorder::SampleCB(double, IMediaSample* sample)
{
    Sample s;
    // Reads and clears the mark in one step, so it lands on one sample only. That may be an empty
    // one; TakeOutEmpty then passes it on.
    s.resumed = m_resumed.exchange(false);
    s.length = sample->GetActualDataLength();
    s.size = sample->GetSize();
    REFERENCE_TIME stop = 0;
    s.timeResult = sample->GetTime(&s.start, &stop);
    s.sync = sample->IsSyncPoint() == S_OK;
    IKavuMediaSample* extension = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_IKavuMediaSample, reinterpret_cast<void**>(&extension)))) {
        s.hasExtension = true;
        extension->GetKeyFrame(&s.keyFrame);
        extension->GetEncrypted(&s.encrypted);
        extension->Release();
    }
    BYTE* data = nullptr;
    // A length beyond the buffer is not read; the sample is recorded without data and
    // CheckRunSamples reports its length.
    if (s.length > 0 && s.length <= s.size && SUCCEEDED(sample->GetPointer(&data))) {
        const size_t keep = m_whole ? static_cast<size_t>(s.length) : std::min<size_t>(s.length, kHeadBytes);
        s.data.assign(data, data + keep);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples.push_back(std::move(s));
    return S_OK;
}

std::vector<Sample> Recorder::Take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Sample> out;
    // The swap hands over all samples and leaves the recorder empty for the next run.
    out.swap(m_samples);
    return out;
}

size_t Recorder::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples.size();
}

Connection ReadConnection(IPin* pin)
{
    Connection c;
    AM_MEDIA_TYPE type = {};
    if (pin == nullptr || pin->ConnectionMediaType(&type) != S_OK) {
        return c;
    }
    c.connected = true;
    c.encoded = IsEqualGUID(type.subtype, kSubtypeH264) != FALSE;
    // With any other format block the connection counts as connected but its width and height stay
    // 0.
    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo2) && type.cbFormat >= sizeof(VIDEOINFOHEADER2) &&
        type.pbFormat != nullptr) {
        const VIDEOINFOHEADER2* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
        c.width = static_cast<uint32_t>(info->bmiHeader.biWidth);
        // A negative biHeight marks a top-down picture; only its size matters here.
        c.height = static_cast<uint32_t>(std::abs(info->bmiHeader.biHeight));
    }
    // ConnectionMediaType fills in a copy that belongs to the caller, so the format block and any
    // pUnk are released here.
    CoTaskMemFree(type.pbFormat);
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
    }
    return c;
}

// Accepts both start code forms, 00 00 01 and 00 00 00 01. Fewer than four bytes, or a sample
// recorded without data, count as not encoded.
bool LooksEncoded(const std::vector<uint8_t>& data)
{
    return data.size() >= 4 && data[0] == 0 && data[1] == 0 &&
           (data[2] == 1 || (data[2] == 0 && data[3] == 1));
}

SpsSize ParseSps(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 4 < size; ++i) {
        // The low five bits of the byte after the start code are the NAL unit type, 7 for a
        // sequence parameter set: 0x67 & 0x1F is 7. A four-byte start code matches from its second
        // byte.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7) {
            BitReader r(data + i + 4, size - i - 4);
            return ReadSps(r);
        }
    }
    return SpsSize();
}

size_t TakeOutEmpty(std::vector<Sample>* samples)
{
    const size_t before = samples->size();
    // A resume marked on an empty sample belongs to the next one with data.
    bool resumed = false;
    for (Sample& s : *samples) {
        resumed = resumed || s.resumed;
        if (s.length != 0) {
            // With lengths 0 (marked), 0 and 500, the mark ends up on the sample of 500 bytes. The
            // flag is then cleared so that later samples do not inherit it.
            s.resumed = resumed;
            resumed = false;
        }
    }
    samples->erase(std::remove_if(samples->begin(), samples->end(), [](const Sample& s) { return s.length == 0; }),
                   samples->end());
    return before - samples->size();
}

std::string CheckRunSamples(const std::vector<Sample>& samples, const Connection& connection)
{
    char text[256];
    // A run that delivered no data passes; the driver has Count and TakeOutEmpty to judge that by.
    if (samples.empty()) {
        return "";
    }
    const Sample& first = samples[0];
    // Either sign of a key frame is enough: the sample's sync point or the extension's flag.
    if (!(first.sync || (first.hasExtension && first.keyFrame != 0))) {
        std::snprintf(text, sizeof(text), "the first of %zu samples is not a key frame (%ld bytes, %s, sync %d)",
                      samples.size(), first.length, LooksEncoded(first.data) ? "encoded" : "raw", first.sync ? 1 : 0);
        return text;
    }
    const bool encoded = LooksEncoded(first.data);
    // NV12 has a full-size luma plane and chroma of half that size: 320x240 gives 76800 * 3 / 2 =
    // 115200 bytes.
    const uint32_t rawBytes = connection.width * connection.height * 3u / 2u;
    bool resumedSeen = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        if (s.length <= 0 || s.length > s.size) {
            std::snprintf(text, sizeof(text), "sample %zu of %zu holds %ld bytes in a buffer of %ld", i, samples.size(),
                          s.length, s.size);
            return text;
        }
        if (s.timeResult != S_OK && s.timeResult != VFW_S_NO_STOP_TIME) {
            std::snprintf(text, sizeof(text), "sample %zu has no time stamp (%#lx)", i,
                          static_cast<unsigned long>(s.timeResult));
            return text;
        }
        // Stamps increase within each Run; raw frames, stamped by their count, start again at 0
        // after a Run that resumed the paused run (the pin's Run restarts the count).
        resumedSeen = resumedSeen || s.resumed;
        // The flag stays set after the mark, because a frame already under way may take the mark
        // before the count restarts: stamps 5, 6 (marked), 0, 1 pass for raw frames. Encoded
        // samples get no such exception.
        const bool rawRestart = resumedSeen && s.start == 0 && !LooksEncoded(s.data);
        if (i > 0 && s.start <= samples[i - 1].start && !rawRestart) {
            std::snprintf(text, sizeof(text), "sample %zu is stamped %lld, not after %lld", i,
                          static_cast<long long>(s.start), static_cast<long long>(samples[i - 1].start));
            return text;
        }
        // Encrypted samples are exempt here and from the size check, as their bytes need not look
        // like either form.
        if (s.encrypted == 0 && LooksEncoded(s.data) != encoded) {
            std::snprintf(text, sizeof(text), "sample %zu is %s in a run that began %s", i,
                          encoded ? "raw" : "encoded", encoded ? "encoded" : "raw");
            return text;
        }
        if (!encoded && s.encrypted == 0 && static_cast<uint32_t>(s.length) != rawBytes) {
            std::snprintf(text, sizeof(text), "raw sample %zu holds %ld bytes, a %ux%u frame is %u", i, s.length,
                          connection.width, connection.height, rawBytes);
            return text;
        }
    }
    if (first.encrypted != 0) {
        return "";
    }
    // A run keeps the mode it started with, which may be the other one than the connection's: the
    // encoded-stream setting takes effect at the next run, without a reconnection.
    if (encoded) {
        // The recorded head is enough for this, so the run need not be kept whole.
        const SpsSize sps = ParseSps(first.data.data(), first.data.size());
        if (!sps.found) {
            return "the first sample of an encoded run has no readable sequence parameter set";
        }
        // The coded size is compared, not the shown one, because the connection's size is
        // 16-aligned: a shown 160x120 is coded, and connected, as 160x128.
        if (sps.codedWidth != connection.width || sps.codedHeight != connection.height) {
            std::snprintf(text, sizeof(text), "the stream is coded at %ux%u (shown %ux%u), the connection is %ux%u",
                          sps.codedWidth, sps.codedHeight, sps.width, sps.height, connection.width, connection.height);
            return text;
        }
    }
    return "";
}

// Expects samples recorded under KeepWhole, as only the recorded bytes are written, and without
// empty ones, because the number of samples is given as the number of pictures.
void SaveRun(const std::string& name, const std::vector<Sample>& samples, const Connection& connection)
{
    const std::string dir = kvfuzz::ExeDir();
    FILE* f = std::fopen((dir + name + ".h264").c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    for (const Sample& s : samples) {
        std::fwrite(s.data.data(), 1, s.data.size(), f);
    }
    std::fclose(f);
    // Appended to, unlike the stream file, so that the runs collect in one list. A run whose
    // stream file could not be opened gets no entry.
    FILE* m = std::fopen((dir + "race_manifest.txt").c_str(), "a");
    if (m != nullptr) {
        std::fprintf(m, "%s.h264 %ux%u %u\n", name.c_str(), connection.width, connection.height,
                     static_cast<unsigned>(samples.size()));
        std::fclose(m);
    }
}

}  // namespace racefuzz
