// The filter's control queries: IKavuFilterInterface::GetParam of CKVSource (see KVSource.h).
//
// Each query reads state kept by display control or by the main encoder and writes the answer
// through the caller's pointer. Runs on the agent's threads without a lock of its own: display
// control guards its own state (plain words); the cipher counter query reads the next stream's
// vector under the settings lock and asks the main encoder's counter source, under that source's
// own process-wide lock, while the streaming thread may be encoding.

#include "filter/KVSource.h"

#include "filter/KVSourceOutputPin.h"

#include "core/Log.h"
#include "display/DisplayTopology.h"
#include "display/DriverControl.h"
#include "display/ModeData.h"
#include "filter/VideoSourceConfig.h"

#include <cstdint>
#include <cstring>

namespace {
// The name this file's records carry in their trailer (the filter's own).
const char kLogFile[] = "KVSource";

// Whether the current display mode counts as stalled. No part of the system sets it, so the
// query always answers 0; RefreshModeStalled only re-reads the mode.
const uint32_t kModeStalled = 0;

struct QueryLines {
    const char* entered;      // level 6 before anything else, or null
    const char* nullPointer;  // level 3 for a null answer pointer, or null
    const char* result;       // level 6 with the answer, or null
};

// Indexed by the query id (0 has no query).
const QueryLines kQueryLines[] = {
    {nullptr, nullptr, nullptr},
    {nullptr, "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ISCURSORVISIBLE) - Param1 is NULL", nullptr},
    {"CKVSource::GetParam (VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE) entered",
     "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE) - Param1 == NULL",
     "GetParam(VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE) - retVal = %d"},
    {"CKVSource::GetParam (VIDEO_FILTER_QUERY_ISMODESTALLED) entered",
     "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ISMODESTALLED) - Param1 == NULL",
     "GetParam(VIDEO_FILTER_QUERY_ISMODESTALLED) - retVal = %d"},
    {"CKVSource::GetParam (VIDEO_FILTER_QUERY_ACTIVEGPU) entered",
     "Error: CKVSource::GetParam(VIDEO_FILTER_QUERY_ACTIVEGPU) - Param1 == NULL",
     "GetParam(VIDEO_FILTER_QUERY_ACTIVEGPU) - retVal = %d"},
    {nullptr, nullptr, nullptr},
};
}  // namespace

STDMETHODIMP CKVSource::GetParam(UINT32 id, void* p1, void* /*p2*/)
{
    if (id < VIDEO_FILTER_QUERY_ISCURSORVISIBLE || id > VIDEO_FILTER_QUERY_CIPHER_COUNTER) {
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 3, "Error: invalid GetParam ID - %#x", id);
        return VIDEO_FILTER_RESULT_INVALID_QUERY;
    }
    const QueryLines& lines = kQueryLines[id];
    if (lines.entered != nullptr) {
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 6, "%s", lines.entered);
    }
    if (p1 == nullptr) {
        if (lines.nullPointer != nullptr) {
            LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 3, "%s", lines.nullPointer);
        }
        return E_POINTER;
    }

    switch (id) {
    case VIDEO_FILTER_QUERY_ISCURSORVISIBLE:
        *static_cast<uint32_t*>(p1) = IsCursorVisible();
        break;
    case VIDEO_FILTER_QUERY_ISMODEKAVUCOMPATIBLE: {
        const int answer = IsCurrentModeKavuCompatible();
        *static_cast<uint32_t*>(p1) = static_cast<uint32_t>(answer);
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 6, lines.result, answer);
        StoreModeData(answer);
        break;
    }
    case VIDEO_FILTER_QUERY_ISMODESTALLED:
        *static_cast<uint32_t*>(p1) = kModeStalled;
        RefreshModeStalled();
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 6, lines.result, static_cast<int>(kModeStalled));
        break;
    case VIDEO_FILTER_QUERY_ACTIVEGPU: {
        const uint32_t gpu = GetActiveGPU();
        *static_cast<uint32_t*>(p1) = gpu;
        LogPrintfLevel(kLogFile, __LINE__, KV_LOG_MODULE, 6, lines.result, static_cast<int>(gpu));
        break;
    }
    case VIDEO_FILTER_QUERY_CIPHER_COUNTER: {
        // Where the next stream starts: under the vector it will take, past every block the
        // process used under that vector. The filter always has its pin once created; without one
        // there is no encoder to ask.
        uint8_t iv[sizeof(g_VideoSourceConfig.streamIV)];
        {
            SettingsLock lock;
            std::memcpy(iv, g_VideoSourceConfig.streamIV, sizeof(iv));
        }
        *static_cast<uint64_t*>(p1) = m_pOutputPin != nullptr ? m_pOutputPin->m_Encoder.GetNextCipherCounter(iv) : 0;
        break;
    }
    default:
        break;
    }
    return S_OK;
}
