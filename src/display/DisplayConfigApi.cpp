#include "display/DisplayConfigApi.h"

namespace {

const DisplayConfigApi kSystemApi = {
    GetDisplayConfigBufferSizes, QueryDisplayConfig, SetDisplayConfig, DisplayConfigGetDeviceInfo,
    EnumDisplaySettingsW,
};

const DisplayConfigApi* g_api = &kSystemApi;

}  // namespace

const DisplayConfigApi& SystemDisplayConfigApi()
{
    return kSystemApi;
}

const DisplayConfigApi& CurrentDisplayConfigApi()
{
    return *g_api;
}

const DisplayConfigApi* InstallDisplayConfigApi(const DisplayConfigApi* api)
{
    const DisplayConfigApi* previous = g_api;
    g_api = api != nullptr ? api : &kSystemApi;
    return previous;
}
