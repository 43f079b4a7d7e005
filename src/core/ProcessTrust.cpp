#include "core/ProcessTrust.h"

#include <atomic>
#include <vector>

namespace {

// A token's information of one class, or empty when it cannot be read.
std::vector<BYTE> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> data(size);
    if (size == 0 || !GetTokenInformation(token, kind, data.data(), size, &size)) {
        data.clear();
    }
    return data;
}

PSID TokenUserSid(const std::vector<BYTE>& user)
{
    return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

bool HasEnabledAdministratorsGroup(HANDLE token)
{
    const std::vector<BYTE> data = TokenInformation(token, TokenGroups);
    if (data.empty()) {
        return false;
    }
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(administrators);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize)) {
        return false;
    }
    const TOKEN_GROUPS* groups = reinterpret_cast<const TOKEN_GROUPS*>(data.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        // A filtered (not elevated) token holds the group for denying only, never enabled.
        if ((groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0 && EqualSid(groups->Groups[i].Sid, administrators)) {
            return true;
        }
    }
    return false;
}

bool SystemIsElevated()
{
    // A token that cannot be asked counts as elevated: the answer decides whether the user's hive
    // may name what this process loads or writes, so doubt takes the machine's hive.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return true;
    }
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    const bool elevated = !GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) ||
                          elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

bool SystemIsService()
{
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

bool SystemHasInteractiveDesktop()
{
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), &needed)) {
        return false;
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

PipeServerIdentity IdentityOfToken(HANDLE token)
{
    const std::vector<BYTE> serverUser = TokenInformation(token, TokenUser);
    const PSID serverSid = TokenUserSid(serverUser);
    if (serverSid == nullptr) {
        return PipeServerIdentity::Unknown;
    }
    HANDLE ownToken = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &ownToken)) {
        const std::vector<BYTE> ownUser = TokenInformation(ownToken, TokenUser);
        CloseHandle(ownToken);
        const PSID ownSid = TokenUserSid(ownUser);
        if (ownSid != nullptr && EqualSid(ownSid, serverSid)) {
            return PipeServerIdentity::SameUser;
        }
    }
    if (IsWellKnownSid(serverSid, WinLocalSystemSid)) {
        return PipeServerIdentity::LocalSystem;
    }
    return HasEnabledAdministratorsGroup(token) ? PipeServerIdentity::Administrator : PipeServerIdentity::OtherUser;
}

PipeServerIdentity SystemPipeServerIdentity(HANDLE pipe)
{
    ULONG serverId = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverId)) {
        return PipeServerIdentity::Unknown;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverId);
    if (process == nullptr) {
        return PipeServerIdentity::Unknown;
    }
    HANDLE token = nullptr;
    PipeServerIdentity identity = PipeServerIdentity::Unknown;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        identity = IdentityOfToken(token);
        CloseHandle(token);
    }
    CloseHandle(process);
    return identity;
}

const ProcessTrustApi kSystemApi = {
    SystemIsElevated,
    SystemIsService,
    SystemHasInteractiveDesktop,
    SystemPipeServerIdentity,
};

std::atomic<const ProcessTrustApi*> g_api{&kSystemApi};

}  // namespace

const ProcessTrustApi& SystemProcessTrustApi()
{
    return kSystemApi;
}

const ProcessTrustApi& CurrentProcessTrustApi()
{
    return *g_api.load();
}

const ProcessTrustApi* InstallProcessTrustApi(const ProcessTrustApi* api)
{
    return g_api.exchange(api != nullptr ? api : &kSystemApi);
}

bool UserHiveMayNamePaths()
{
    const ProcessTrustApi& api = CurrentProcessTrustApi();
    return !api.isElevated() && !api.isService();
}

bool IsTrustedPipeServer(PipeServerIdentity identity)
{
    return identity == PipeServerIdentity::SameUser || identity == PipeServerIdentity::LocalSystem ||
           identity == PipeServerIdentity::Administrator;
}
