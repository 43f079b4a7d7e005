// The COM module: the one-row class table that the class library's factory serves, the filter's
// registration record, and the module entry points DllMain, DllRegisterServer and
// DllUnregisterServer. DllGetClassObject and DllCanUnloadNow come from the class library.
//
// Registration writes CLSID\{clsid} (threading model "Both") into the machine's classes when the
// process is elevated, else into the user's (see AMovieDllRegisterServer2), and registers
// the filter with the runtime's filter mapper under the DirectShow filter category, with merit
// MERIT_DO_NOT_USE so that automatic graph building never picks it: the agent inserts it by CLSID.

#include "filter/KVSource.h"

namespace {

// H.264 video {8D2D71CB-243F-45E3-B2D8-5FD7967EC09B}.
const GUID kSubtypeH264 = {0x8d2d71cb, 0x243f, 0x45e3, {0xb2, 0xd8, 0x5f, 0xd7, 0x96, 0x7e, 0xc0, 0x9b}};

const WCHAR kFilterName[] = L"KV Secure Source Filter";

const AMOVIESETUP_MEDIATYPE kPinTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12},
    {&MEDIATYPE_Video, &kSubtypeH264},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
};

// REGFILTERPINS names its pin with a writable string pointer; the mapper only reads it.
WCHAR kPinName[] = L"KV_ENC";

const AMOVIESETUP_PIN kOutputPin = {
    kPinName,
    FALSE,      // rendered
    TRUE,       // output
    FALSE,      // zero instances allowed
    FALSE,      // many instances
    &CLSID_NULL,
    nullptr,    // connects to pin
    sizeof(kPinTypes) / sizeof(kPinTypes[0]),
    kPinTypes,
};

const AMOVIESETUP_FILTER kFilterSetup = {
    &CLSID_KVSecureSourceFilter,
    kFilterName,
    MERIT_DO_NOT_USE,
    1,
    &kOutputPin,
};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kFilterName, &CLSID_KVSecureSourceFilter, CKVSource::CreateInstance, nullptr, &kFilterSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    return DllEntryPoint(module, reason, reserved);
}

STDAPI DllRegisterServer()
{
    return AMovieDllRegisterServer2(TRUE);
}

STDAPI DllUnregisterServer()
{
    return AMovieDllRegisterServer2(FALSE);
}
