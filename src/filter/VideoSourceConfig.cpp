// The filter's configuration record and its registry loaders (see VideoSourceConfig.h).

#include "filter/VideoSourceConfig.h"

#include "core/Log.h"
#include "core/ProcessTrust.h"
#include "core/RegKey.h"

#include <cstring>

VideoSourceConfig g_VideoSourceConfig = {};

namespace {
SRWLOCK g_settingsLock = SRWLOCK_INIT;
}  // namespace

SettingsLock::SettingsLock()
{
    AcquireSRWLockExclusive(&g_settingsLock);
}

SettingsLock::~SettingsLock()
{
    ReleaseSRWLockExclusive(&g_settingsLock);
}

VideoSourceConfig SnapshotSourceConfig()
{
    SettingsLock lock;
    return g_VideoSourceConfig;
}

void DeriveAlignedSize(VideoSourceConfig* config)
{
    config->alignedWidth = (config->width + 15u) & ~15u;
    config->alignedHeight = (config->height + 15u) & ~15u;
}

namespace {
const wchar_t kProductKey[] = L"Software\\Veloq Corporation\\Veloq Kavu";
const wchar_t kTestKey[] = L"Software\\Veloq Corporation\\QorAgentTest";
const DWORD kStringLimitBytes = 520;

// A DWORD value, or `fallback` when it is absent or unreadable.
uint32_t ReadDword(ptk::RegKey& key, const wchar_t* name, uint32_t fallback)
{
    DWORD value = 0;
    return key.QueryValue(name, &value) == ERROR_SUCCESS ? value : fallback;
}

// A string value of at most 520 bytes into a 260-character field, whatever its registry type.
// The field always ends with a terminator, even when the stored value fills all 520 bytes.
bool ReadString(ptk::RegKey& key, const wchar_t* name, wchar_t (&field)[260])
{
    wchar_t text[260] = {};
    DWORD size = kStringLimitBytes;
    if (key.QueryBinaryValue(name, text, &size) != ERROR_SUCCESS) {
        return false;
    }
    text[259] = L'\0';
    std::memcpy(field, text, sizeof(field));
    return true;
}

// "VideoSourceOutToFile" names a file the run creates or overwrites with the process's rights.
// Where the user's hive may not name it, only the machine's product key does; a user's value is
// then logged and ignored. Without the machine's key the field is left as it is.
void ReadMachineCopyFilePath(ptk::RegKey& userKey, wchar_t (&field)[260])
{
    wchar_t ignored[260] = {};
    if (userKey.IsOpen() && ReadString(userKey, L"VideoSourceOutToFile", ignored) && ignored[0] != L'\0') {
        KV_LOG(3, "VideoSourceOutToFile of HKEY_CURRENT_USER ignored: an elevated process or a service writes only "
                  "the copy file that HKEY_LOCAL_MACHINE names");
    }
    ptk::RegKey machineKey;
    if (machineKey.Open(HKEY_LOCAL_MACHINE, kProductKey, false, KEY_READ) == ERROR_SUCCESS &&
        (!ReadString(machineKey, L"VideoSourceOutToFile", field) || field[0] == L' ')) {
        field[0] = L'\0';
    }
}
}  // namespace

int32_t LoadSourceConfig(VideoSourceConfig* config)
{
    if (config == nullptr) {
        return -1;
    }
    config->fileSourceActive = 0;

    ptk::RegKey key;
    const bool userKeyOpen = key.Open(HKEY_CURRENT_USER, kProductKey, false, KEY_READ) == ERROR_SUCCESS;
    const bool userNamesCopyFile = UserHiveMayNamePaths();
    if (!userNamesCopyFile) {
        ReadMachineCopyFilePath(key, config->outToFilePath);
    }
    if (!userKeyOpen) {
        KV_LOG(6, "Was not able to open the key, File read is now inactive");
        return 0;
    }

    config->alignedWidth = ReadDword(key, L"VideoScreenWidth", 0);
    config->alignedHeight = ReadDword(key, L"VideoScreenHeight", 0);
    config->sendNonEncodedStream = ReadDword(key, L"VideoSourceSendNonEncodedStream", 0);
    if (userNamesCopyFile &&
        (!ReadString(key, L"VideoSourceOutToFile", config->outToFilePath) || config->outToFilePath[0] == L' ')) {
        config->outToFilePath[0] = L'\0';
    }
    config->sendNonEncodedStream = ReadDword(key, L"VideoSourceSendNonEncodedStream", 0);
    config->forcedFormat = ReadDword(key, L"VideoForceFormat", 0);
    if (config->forcedFormat == 1) {
        KV_LOG(6, "Video format forced to IYUV");
    } else if (config->forcedFormat == 2) {
        KV_LOG(6, "Video format forced to NV12");
    }
    config->traceMarks = ReadDword(key, L"VideoXPerfMarks", 0);
    config->traceMarkFrameCount = ReadDword(key, L"VideoXPerfFrameCount", 30);

    if (ReadDword(key, L"VideoUseFileSource", 0) == 0) {
        return 0;
    }

    // The file source needs all four of these; the first one missing ends the load.
    if (!ReadString(key, L"VideoSourceFileName", config->fileSourceName)) {
        return -1;
    }
    DWORD value = 0;
    if (key.QueryValue(L"VideoScreenWidth", &value) != ERROR_SUCCESS) {
        return -1;
    }
    config->alignedWidth = value;
    if (key.QueryValue(L"VideoScreenHeight", &value) != ERROR_SUCCESS) {
        return -1;
    }
    config->alignedHeight = value;
    if (key.QueryValue(L"VideoTimeInterval100ns", &value) != ERROR_SUCCESS) {
        return -1;
    }
    config->timeInterval = value;

    config->inputAlignedTo16 = ReadDword(key, L"VideoScreenInputPaddedTo16", 1);
    config->loop = ReadDword(key, L"VideoLoop", 0) != 0 ? 1 : 0;
    config->inMemory = ReadDword(key, L"VideoInMemory", 0) != 0 ? 1 : 0;
    config->initCaptureDriver = ReadDword(key, L"VideoInitCapDriver", 0) != 0 ? 1 : 0;
    config->memoryFrames = ReadDword(key, L"VideoMemoryFrames", 0);

    config->fileSourceActive = 1;
    key.Close();
    return 0;
}

int32_t LoadTestSettings(VideoSourceConfig* config)
{
    if (config == nullptr) {
        return 0;
    }
    config->wirelessDisplayId = -1;
    ptk::RegKey key;
    if (key.Open(HKEY_CURRENT_USER, kTestKey, false, KEY_READ) != ERROR_SUCCESS) {
        return 0;
    }
    config->wirelessDisplayId = static_cast<int32_t>(ReadDword(key, L"Kavu display id", 0xFFFFFFFFu));
    uint8_t iv[8] = {};
    DWORD size = sizeof(iv);
    if (key.QueryBinaryValue(L"RIV Binary", iv, &size) == ERROR_SUCCESS) {
        std::memcpy(config->streamIV, iv, sizeof(iv));
    }
    key.Close();
    return 0;
}

int32_t CheckFileSource(VideoSourceConfig* config)
{
    if (config == nullptr) {
        return -1;
    }
    std::memset(config, 0, sizeof(*config));
    LoadTestSettings(config);
    if (LoadSourceConfig(config) != 0) {
        // A service has no desktop to show a message box on: there it would wait forever on the
        // thread making the pin.
        if (CurrentProcessTrustApi().hasInteractiveDesktop()) {
            MessageBoxW(nullptr,
                        L"Indicates that File Source was activated but all registry entries were present.  See log "
                        L"for details.",
                        L"Error", MB_OK);
        } else {
            KV_LOG(3, "File Source was activated but not all of its registry entries are present");
        }
        return -1;
    }
    return 0;
}
