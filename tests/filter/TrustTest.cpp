// What the user's hive may make the filter do, through a real graph: the libraries the
// dispatcher loads and the copy file a run writes. Wine runs every process elevated, so the
// system's own answers play an elevated agent; a user's own process is played through the
// process-trust table. Each refusal has its positive case beside it.
#include "AgentGraphFixture.h"

#include "support/PlayedTrust.h"
#include "support/TestFiles.h"

#include <memory>
#include <string>

namespace {

using kvtest::AgentGraph;
using kvtest::AgentScenario;

const wchar_t kDispatchKey[] = L"Software\\Veloq\\VrekSDK\\Dispatch";
const wchar_t kMarkerEntry[] = L"Software\\Veloq\\VrekSDK\\Dispatch\\trust_marker";
const wchar_t kCopyValue[] = L"VideoSourceOutToFile";

std::wstring InExeDir(const wchar_t* file)
{
    return kvtest::ExeDirW() + L"\\" + file;
}

std::wstring InSystemFolder(const wchar_t* file)
{
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\" + file;
}

LONGLONG FileSize(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (LONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool SetString(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& text)
{
    return RegSetKeyValueW(root, key, name, REG_SZ, text.c_str(), DWORD((text.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

// A dispatch entry that fits the maker's adapter for every 1.x request, above any other merit,
// naming the marker library.
bool RegisterMarker(HKEY root)
{
    const DWORD values[][2] = {{0x1FF, 0}, {KVGFX_MAKER_VENDOR_ID, 0}, {KVGFX_MAKER_DEVICE_ID, 0}, {100, 0}};
    const wchar_t* names[] = {L"APIVersion", L"VendorID", L"DeviceID", L"Merit"};
    for (int i = 0; i < 4; ++i) {
        if (RegSetKeyValueW(root, kMarkerEntry, names[i], REG_DWORD, &values[i][0], sizeof(DWORD)) != ERROR_SUCCESS) {
            return false;
        }
    }
    return SetString(root, kMarkerEntry, L"Path", InExeDir(L"trust_marker.dll"));
}

// One row: who the process is (null: the system's answers, an elevated process under Wine), what
// the registry says before the filter is made, and what a run must then show.
struct TrustCase {
    AgentScenario scenario;
    const kvtest::PlayedTrust* trust;
    void (*prepare)();
};

// The files the copy-file rows name, removed around every row.
std::wstring UserSystemCopy() { return InSystemFolder(L"kvtrust_user_copy.bin"); }
std::wstring MachineSystemCopy() { return InSystemFolder(L"kvtrust_machine_copy.bin"); }
std::wstring UserFolderCopy() { return InExeDir(L"trust_user_copy.bin"); }
std::wstring LinkTarget() { return InExeDir(L"trust_link_target.bin"); }
std::wstring LinkPath() { return InExeDir(L"trust_link.bin"); }

const char kTargetText[] = "the file the link points at";

// An existing copy file, larger than any stream of a row: the run leaves none of it behind.
constexpr LONGLONG kStaleBytes = 8 << 20;

void WriteStaleFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = kStaleBytes;
    EXPECT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
}

void RemoveFiles()
{
    for (const std::wstring& f : {UserSystemCopy(), MachineSystemCopy(), UserFolderCopy(), LinkPath(), LinkTarget()}) {
        DeleteFileW(f.c_str());
    }
}

void ClearRegistry()
{
    RegDeleteTreeW(HKEY_CURRENT_USER, kDispatchKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDispatchKey);
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kvtest::kProductKey, kCopyValue);
}

// Made by the link rows: whether Wine could make a symbolic link that shows as a reparse point.
bool g_linkMade = false;

void MakeLink()
{
    HANDLE target = CreateFileW(LinkTarget().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(target, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(target, kTargetText, sizeof(kTargetText), &written, nullptr);
    CloseHandle(target);
    const bool made = CreateSymbolicLinkW(LinkPath().c_str(), LinkTarget().c_str(), 0) != FALSE;
    const DWORD attributes = GetFileAttributesW(LinkPath().c_str());
    g_linkMade = made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    ASSERT_TRUE(SetString(HKEY_LOCAL_MACHINE, kvtest::kProductKey, kCopyValue, LinkPath()));
}

class TrustGraph : public AgentGraph {
public:
    static const TrustCase& CaseOf(const AgentScenario& scenario);

    void BeforeFilter() override
    {
        RemoveFiles();
        ClearRegistry();
        m_loads = CreateSemaphoreW(nullptr, 0, 1000, L"Local\\KvTrustMarkerLoads");
        ASSERT_NE(m_loads, nullptr);
        const TrustCase& c = CaseOf(GetParam());
        if (c.trust != nullptr) {
            m_trust = std::make_unique<kvtest::ScopedProcessTrust>(*c.trust);
        }
        c.prepare();
    }

    void TearDown() override
    {
        AgentGraph::TearDown();
        m_trust.reset();
        ClearRegistry();
        RemoveFiles();
        if (m_loads != nullptr) {
            CloseHandle(m_loads);
        }
    }

    // How often the marker library was loaded since the row began.
    int MarkerLoads()
    {
        int loads = 0;
        while (WaitForSingleObject(m_loads, 0) == WAIT_OBJECT_0) {
            ++loads;
        }
        return loads;
    }

    // A run that streams: at least a few frames of data, whatever the registry named.
    void RunStreams()
    {
        const std::vector<kvtest::Delivered> samples = RunFor(5);
        ASSERT_GE(samples.size(), 5u);
        EXPECT_GT(samples[0].length, 0);
    }

private:
    HANDLE m_loads = nullptr;
    std::unique_ptr<kvtest::ScopedProcessTrust> m_trust;
};

TrustGraph& Trust(AgentGraph& t) { return static_cast<TrustGraph&>(t); }

void ExpectMarkerLoaded(AgentGraph& t, bool loaded)
{
    Trust(t).RunStreams();
    const int loads = Trust(t).MarkerLoads();
    if (loaded) {
        EXPECT_GE(loads, 1);
    } else {
        EXPECT_EQ(loads, 0);
    }
}

void ExpectCopy(AgentGraph& t, const std::wstring& path, bool written)
{
    Trust(t).RunStreams();
    if (written) {
        EXPECT_GT(FileSize(path), 0) << "the copy file holds the stream";
    } else {
        EXPECT_EQ(FileSize(path), -1) << "the copy file is never made";
    }
}

const TrustCase kCases[] = {
    // The dispatcher: a user's entry never loads into an elevated agent; the machine's does, and
    // in a user's own process the user's entry still does.
    {{"UserDispatchEntryIgnoredWhenElevated", 11, [](AgentGraph& t) { ExpectMarkerLoaded(t, false); }}, nullptr,
     [] { ASSERT_TRUE(RegisterMarker(HKEY_CURRENT_USER)); }},
    {{"MachineDispatchEntryLoadedWhenElevated", 11, [](AgentGraph& t) { ExpectMarkerLoaded(t, true); }}, nullptr,
     [] { ASSERT_TRUE(RegisterMarker(HKEY_LOCAL_MACHINE)); }},
    {{"UserDispatchEntryLoadedInUsersProcess", 11, [](AgentGraph& t) { ExpectMarkerLoaded(t, true); }},
     &kvtest::kUsersProcess, [] { ASSERT_TRUE(RegisterMarker(HKEY_CURRENT_USER)); }},

    // The copy file: a user's path under a protected folder is not written by an elevated agent;
    // the machine's is; a user's own process writes the user's.
    {{"UserCopyFileIgnoredWhenElevated", 11, [](AgentGraph& t) { ExpectCopy(t, UserSystemCopy(), false); }}, nullptr,
     [] { ASSERT_TRUE(SetString(HKEY_CURRENT_USER, kvtest::kProductKey, kCopyValue, UserSystemCopy())); }},
    {{"MachineCopyFileWrittenWhenElevated", 11,
      [](AgentGraph& t) {
          ExpectCopy(t, MachineSystemCopy(), true);
          EXPECT_LT(FileSize(MachineSystemCopy()), kStaleBytes) << "an existing file is overwritten from its start";
      }},
     nullptr,
     [] {
         WriteStaleFile(MachineSystemCopy());
         ASSERT_TRUE(SetString(HKEY_LOCAL_MACHINE, kvtest::kProductKey, kCopyValue, MachineSystemCopy()));
     }},
    {{"UserCopyFileWrittenInUsersProcess", 11, [](AgentGraph& t) { ExpectCopy(t, UserFolderCopy(), true); }},
     &kvtest::kUsersProcess,
     [] { ASSERT_TRUE(SetString(HKEY_CURRENT_USER, kvtest::kProductKey, kCopyValue, UserFolderCopy())); }},

    // A copy path that is a link is not followed: the file it points at keeps its text.
    {{"CopyFileLinkNotFollowed", 11,
      [](AgentGraph& t) {
          if (!g_linkMade) {
              // Wine's CreateSymbolicLinkW answers TRUE and makes nothing, and a Unix link in the
              // prefix is followed without showing as a reparse point.
              GTEST_SKIP() << "the platform made no symbolic link that shows as a reparse point";
          }
          Trust(t).RunStreams();
          EXPECT_EQ(FileSize(LinkTarget()), LONGLONG(sizeof(kTargetText)));
      }},
     nullptr, MakeLink},
};

const TrustCase& TrustGraph::CaseOf(const AgentScenario& scenario)
{
    for (const TrustCase& c : kCases) {
        if (std::string(c.scenario.name) == scenario.name) {
            return c;
        }
    }
    return kCases[0];
}

std::vector<AgentScenario> Scenarios()
{
    std::vector<AgentScenario> rows;
    for (const TrustCase& c : kCases) {
        rows.push_back(c.scenario);
    }
    return rows;
}

TEST_P(TrustGraph, Scenario)
{
    GetParam().body(*this);
}

INSTANTIATE_TEST_SUITE_P(Agent, TrustGraph, ::testing::ValuesIn(Scenarios()), kvtest::AgentScenarioName);

}  // namespace
