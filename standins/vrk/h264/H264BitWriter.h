// H264BitWriter: MSB-first bit writer for H.264 RBSP syntax (fixed-length fields, Exp-Golomb
// codes, trailing bits), and the NAL unit wrapper that adds the start code and the emulation
// prevention bytes.
//
// Used by H264Encoder on the encoding thread only; no locking. Writing cannot fail: the byte
// vector grows as needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrk {

class H264BitWriter {
public:
    void Clear() { bytes_.clear(); acc_ = 0; count_ = 0; }

    // Writes the low `bits` bits of value, most significant first (0 <= bits <= 32).
    void Put(uint32_t value, int bits) {
        if (bits <= 0) return;
        acc_ = (acc_ << bits) | (bits == 32 ? value : (value & ((1u << bits) - 1u)));
        count_ += bits;
        if (count_ >= 32) {   // four bytes at a time: one append instead of one per byte
            count_ -= 32;
            const uint32_t word = static_cast<uint32_t>(acc_ >> count_);
            const uint8_t out[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                                    static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
            bytes_.insert(bytes_.end(), out, out + 4);
        }
    }
    void Flag(bool b) { Put(b ? 1u : 0u, 1); }

    // ue(v): unsigned Exp-Golomb.
    void Ue(uint32_t v) {
        uint64_t x = static_cast<uint64_t>(v) + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;   // len = floor(log2(x))
        if (len < 16) {
            Put(static_cast<uint32_t>(x), 2 * len + 1);
        } else {
            Put(0, len);
            Put(static_cast<uint32_t>(x), len + 1);
        }
    }
    // se(v): signed Exp-Golomb.
    void Se(int32_t v) { Ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(v))); }

    // rbsp_trailing_bits(): the stop bit, then zero bits to the byte boundary.
    void TrailingBits() {
        Put(1, 1);
        if (count_ % 8 != 0) Put(0, 8 - count_ % 8);
    }

    const std::vector<uint8_t>& Bytes() const {   // whole bytes written so far
        while (count_ >= 8) {
            count_ -= 8;
            bytes_.push_back(static_cast<uint8_t>(acc_ >> count_));
        }
        return bytes_;
    }

private:
    // Bits not yet in bytes_ (0..31) wait in acc_; Bytes() moves the whole bytes among them.
    mutable std::vector<uint8_t> bytes_;
    mutable uint64_t acc_ = 0;
    mutable int count_ = 0;
};

// Appends one NAL unit to out: 4-byte start code, header byte, the RBSP with emulation
// prevention (0x03 inserted after two zero bytes when the next byte is 0..3).
inline void H264AppendNal(std::vector<uint8_t>& out, int nalRefIdc, int nalType, const std::vector<uint8_t>& rbsp) {
    // Room for the worst case (one 0x03 per two payload bytes), trimmed at the end.
    const size_t start = out.size();
    out.resize(start + 5 + rbsp.size() + rbsp.size() / 2 + 1);
    uint8_t* p = out.data() + start;
    *p++ = 0;
    *p++ = 0;
    *p++ = 0;
    *p++ = 1;
    *p++ = static_cast<uint8_t>((nalRefIdc << 5) | nalType);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            *p++ = 3;
            zeros = 0;
        }
        *p++ = b;
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace vrk
