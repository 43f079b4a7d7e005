// ComposeDriver: the stand-in for the maker's driver compose service behind one video decoder.
// The Direct3D 9 auxiliary decoder uses it with the auxiliary function codes 1-9 and the compose
// codes 0x100-0x104; the Direct3D 11 compose decoder with 0x100-0x104 only (there the decoder
// itself is the running service).
//
// Called by the decoder's Execute / DecoderExtension on the caller's thread; the owning decoder
// is used by one thread at a time, as the runtime requires, so the driver keeps no lock of its
// own. Every call is recorded as received (Received.h) before it is checked.
//
// A call must carry exactly the buffers its record takes, in its direction: on the Direct3D 9
// transport 0x100-0x103 send the record as input and as output, on Direct3D 11 as output only;
// 0x104 sends its record as input only on both. Sizes are the records' exact sizes, fields the
// caller must clear (reserved words, the driver's answer fields before the call) must be 0, and
// the two arrays of 0x101 must be exactly as large as the counts of 0x100 make them and lie in
// blocks that hold them. Failures are HRESULTs: E_INVALIDARG for a malformed call (a buffer
// missing, unexpected, short or oversized, wrong GUID, a record field out of range or not 0),
// E_FAIL for a compose code before the service runs, the injected result for an armed fault.
#pragma once
#include <cstdint>
#include "GfxHeaders.h"

namespace kvgfx {

class PixelStore;

class ComposeDriver {
public:
    explicit ComposeDriver(bool auxiliaryTransport);
    ~ComposeDriver();

    // One driver call. `target` is the NV12 surface of the current compose pass (0x104), or null.
    HRESULT Call(uint32_t function, void* input, uint32_t inputSize, void* output,
                 uint32_t outputSize, PixelStore* target);

    bool running() const { return m_running; }

private:
    HRESULT Auxiliary(uint32_t function, void* input, uint32_t inputSize, void* output,
                      uint32_t outputSize);
    HRESULT Compose(uint32_t function, void* input, uint32_t inputSize, void* output,
                    uint32_t outputSize, PixelStore* target);
    void SetRunning(bool running);

    bool m_aux;
    bool m_running;
    uint32_t m_counters[4];
    uint32_t m_reportedCount0;  // the counts the last 0x100 answered, which size the 0x101 arrays
    uint32_t m_reportedCount1;
};

} // namespace kvgfx
