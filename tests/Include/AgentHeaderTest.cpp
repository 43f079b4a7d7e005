// An agent's source file: an event sink and a caller of the control interface, built against the
// platform's headers and KavuFilterInterface.h only. Besides compiling, it checks that the three
// spellings of the interface's identity (the IID constant, the interface declaration and the
// compiler's uuid record) name the same interface, as an agent's QueryInterface relies on.
#include <windows.h>

#include "KavuFilterInterface.h"

#include <cstdio>

namespace {

class AgentSink : public IKavuFilterEventSink {
public:
    HRESULT STDMETHODCALLTYPE NotifyEvent(UINT32 event, UINT32 value) override
    {
        if (event == VIDEO_FILTER_STREAM_EVENT && value == VIDEO_FILTER_STREAM_ENCRYPTED) {
            ++encrypted;
        }
        return S_OK;
    }
    int encrypted = 0;
};

// What an agent does with the filter it created: asks for the control interface, registers its
// sink and asks one question.
HRESULT UseFilter(IUnknown* filter, AgentSink* sink)
{
    IKavuFilterInterface* control = nullptr;
    HRESULT hr = filter->QueryInterface(IID_IKavuFilterInterface, reinterpret_cast<void**>(&control));
    if (FAILED(hr)) {
        return hr;
    }
    control->SetEventSink(sink);
    UINT32 visible = 0;
    hr = control->GetParam(VIDEO_FILTER_QUERY_ISCURSORVISIBLE, &visible, nullptr);
    control->SetEventSink(nullptr);
    control->Release();
    return hr;
}

}  // namespace

int main()
{
    bool ok = true;
#ifdef __CRT_UUID_DECL
    ok = ok && IsEqualIID(__uuidof(IKavuFilterInterface), IID_IKavuFilterInterface);
#endif
    // {FC4C40AC-759C-4CF9-9F56-1E06AAC66B6C}, as the filter answers it.
    const IID expected = {0xfc4c40ac, 0x759c, 0x4cf9, {0x9f, 0x56, 0x1e, 0x06, 0xaa, 0xc6, 0x6b, 0x6c}};
    ok = ok && IsEqualIID(IID_IKavuFilterInterface, expected);
    HRESULT (*use)(IUnknown*, AgentSink*) = UseFilter;
    ok = ok && use != nullptr;
    std::printf(ok ? "agent header: ok\n" : "agent header: FAILED\n");
    return ok ? 0 : 1;
}
