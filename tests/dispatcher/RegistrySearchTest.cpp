// Library selection through the dispatch key: merit order, storages, version and adapter
// matching, the values a subkey must have, and what the dispatcher does with candidates that
// fail. The test folder holds copies of the stand-in library under other names (vrk_a.dll,
// vrk_b.dll, vrk_nopriority.dll) and the graphics stand-in, whose adapter list the test sets; it
// holds no library under a default name, so a search that finds nothing ends in -3. Beside the
// executable also lies a dxgi.dll that is not the system's (AppFolderDxgi.cpp): the adapter probe
// loads DXGI from the system folder only, where the stand-in's module is installed.

#include "DispatcherTestSupport.h"

#include "dispatcher/DispatchRegKey.h"
#include "dispatcher/LibraryRegistrySearch.h"

#include "GfxControl.h"
#include "support/PlayedTrust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dispatchertest;

namespace {

constexpr DWORD kVendor = KVGFX_MAKER_VENDOR_ID;
constexpr DWORD kDevice = KVGFX_MAKER_DEVICE_ID;

// The search as a user's own process runs it, where both hives register libraries.
class RegistrySearch : public ::testing::Test {
 protected:
  kvtest::ScopedProcessTrust m_trust{kvtest::kUsersProcess};

  void SetUp() override {
    KvGfx_Reset();  // one adapter: the maker's
    DeleteDispatchKeys();
  }
  void TearDown() override { DeleteDispatchKeys(); }

  static Registration Hw(DWORD merit, const wchar_t* file, DWORD api = 0x106) {
    return Registration{api, kVendor, kDevice, merit, InExeDir(file)};
  }

  // Opens a session for the request and reports which file it loaded ("" when it failed).
  static std::wstring Pick(vrkIMPL impl = 0x304, VRKVersion* version = nullptr, VRKStatus* statusOut = nullptr) {
    VRKSession* s = nullptr;
    const VRKStatus status = VRKInit(impl, version, &s);
    if (statusOut) *statusOut = status;
    std::wstring file = LoadedFile(s);
    if (s) {
      EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
    }
    if (status != VRK_ERR_NONE) {
      EXPECT_EQ(s, nullptr);
    }
    return file;
  }
};

TEST_F(RegistrySearch, HighestMeritFirstThenTheNextAfterARefusal) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"low", Hw(5, L"vrk_b.dll")));
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"high", Hw(9, L"vrk_a.dll")));
  EXPECT_EQ(Pick(), L"vrk_a.dll");

  ScopedEnv refuse("VRK_STANDIN_INIT_STATUS_VRK_A", "-3");
  EXPECT_EQ(Pick(), L"vrk_b.dll");
  EXPECT_FALSE(IsLoaded(L"vrk_a.dll")) << "a refused candidate is unloaded";
}

TEST_F(RegistrySearch, EqualMeritsInSubkeyOrder) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"k1", Hw(5, L"vrk_b.dll")));
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"k2", Hw(5, L"vrk_a.dll")));
  EXPECT_EQ(Pick(), L"vrk_b.dll");
  ScopedEnv refuse("VRK_STANDIN_INIT_STATUS_VRK_B", "-3");
  EXPECT_EQ(Pick(), L"vrk_a.dll");
}

TEST_F(RegistrySearch, CurrentUserBeforeLocalMachine) {
  ASSERT_TRUE(Register(HKEY_LOCAL_MACHINE, L"machine", Hw(9, L"vrk_a.dll")));
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"user", Hw(1, L"vrk_b.dll")));
  EXPECT_EQ(Pick(), L"vrk_b.dll");
  ScopedEnv refuse("VRK_STANDIN_INIT_STATUS_VRK_B", "-3");
  EXPECT_EQ(Pick(), L"vrk_a.dll");
}

TEST_F(RegistrySearch, AWarningFromARegisteredLibraryCountsAsFailure) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"high", Hw(9, L"vrk_a.dll")));
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"low", Hw(5, L"vrk_b.dll")));
  ScopedEnv warn("VRK_STANDIN_INIT_STATUS_VRK_A", "4");
  VRKStatus status = -100;
  EXPECT_EQ(Pick(0x304, nullptr, &status), L"vrk_b.dll");
  EXPECT_EQ(status, VRK_ERR_NONE);
  EXPECT_FALSE(IsLoaded(L"vrk_a.dll"));
}

struct QualifyCase {
  const char* what;
  DWORD api, vendor, device, merit;
  uint16_t major, minor;  // requested version
  bool picked;
};

class RegistryQualification : public RegistrySearch, public ::testing::WithParamInterface<QualifyCase> {};

TEST_P(RegistryQualification, SubkeyIsUsedOnlyWhenItFits) {
  const QualifyCase& c = GetParam();
  ASSERT_TRUE(
      Register(HKEY_CURRENT_USER, L"lib", Registration{c.api, c.vendor, c.device, c.merit, InExeDir(L"vrk_a.dll")}));
  VRKVersion version = VRKMakeVersion(c.major, c.minor);
  VRKStatus status = 0;
  const std::wstring picked = Pick(0x304, &version, &status);
  if (c.picked) {
    EXPECT_EQ(picked, L"vrk_a.dll");
    EXPECT_EQ(status, VRK_ERR_NONE);
  } else {
    EXPECT_EQ(picked, L"");
    EXPECT_EQ(status, VRK_ERR_UNSUPPORTED);
    EXPECT_FALSE(IsLoaded(L"vrk_a.dll"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryQualification,
    ::testing::Values(QualifyCase{"api 1.6 for 1.6", 0x106, kVendor, kDevice, 1, 1, 6, true},
                      QualifyCase{"api 1.5 not for 1.6", 0x105, kVendor, kDevice, 1, 1, 6, false},
                      QualifyCase{"api 1.5 for 1.3", 0x105, kVendor, kDevice, 1, 1, 3, true},
                      QualifyCase{"api 2.6 never for 1.x", 0x206, kVendor, kDevice, 1, 1, 3, false},
                      QualifyCase{"other vendor", 0x106, 0xF00D, kDevice, 1, 1, 6, false},
                      QualifyCase{"other device", 0x106, kVendor, 0x0001, 1, 1, 6, false},
                      QualifyCase{"merit 0 never", 0x106, kVendor, kDevice, 0, 1, 6, false},
                      QualifyCase{"merit above 0x7FFFFFFF never", 0x106, kVendor, kDevice, 0x80000000u, 1, 6, false}));

// A bare or relative name in "Path" would be searched for (current directory, PATH); only a
// full path names the file the machine's owner registered.
TEST_F(RegistrySearch, PathMustBeAFullPathOfTypeRegSz) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"bare", Registration{0x106, kVendor, kDevice, 4, L"vrk_a.dll"}));
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"relative", Registration{0x106, kVendor, kDevice, 3, L".\\vrk_a.dll"}));
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"expand", Hw(2, L"vrk_a.dll")));
  const std::wstring full = InExeDir(L"vrk_a.dll");
  SetRawPath(HKEY_CURRENT_USER, L"expand", REG_EXPAND_SZ, full.c_str(), DWORD((full.size() + 1) * 2));
  VRKStatus status = 0;
  EXPECT_EQ(Pick(0x304, nullptr, &status), L"");
  EXPECT_EQ(status, VRK_ERR_UNSUPPORTED);
}

// An elevated process or a service loads only what the machine's hive registers: a user's entry
// is never loaded there, however high its merit. A user's own process takes both, its own first.
struct TrustCase {
  const char* what;
  kvtest::PlayedTrust trust;
  const wchar_t* picked;  // with a user's entry (vrk_b, merit 9) and a machine's (vrk_a, merit 1)
  const wchar_t* userOnly;  // with the user's entry alone
};

class RegistryTrust : public RegistrySearch, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(RegistryTrust, UserEntriesOnlyInAUsersOwnProcess) {
  const TrustCase& c = GetParam();
  kvtest::ScopedProcessTrust trust(c.trust);
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"user", Hw(9, L"vrk_b.dll")));
  ASSERT_TRUE(Register(HKEY_LOCAL_MACHINE, L"machine", Hw(1, L"vrk_a.dll")));
  EXPECT_EQ(Pick(), c.picked);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDispatchKey);
  EXPECT_EQ(Pick(), c.userOnly);
  if (std::wstring(c.userOnly).empty()) {
    EXPECT_FALSE(IsLoaded(L"vrk_b.dll"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trust, RegistryTrust,
    ::testing::Values(TrustCase{"elevated", {true, false, true, PipeServerIdentity::SameUser}, L"vrk_a.dll", L""},
                      TrustCase{"service", kvtest::kServiceProcess, L"vrk_a.dll", L""},
                      TrustCase{"users_process", kvtest::kUsersProcess, L"vrk_b.dll", L"vrk_b.dll"}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.what); });

// A device path never names a library, in either hive, even where it reaches the registered file
// (a UNC path is refused by the same rule; Wine serves no share to show it with).
TEST_F(RegistrySearch, DevicePathsAreRefusedInBothHives) {
  const std::wstring full = InExeDir(L"vrk_a.dll");
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const wchar_t* prefix : {L"\\\\?\\", L"\\\\.\\"}) {
      DeleteDispatchKeys();
      ASSERT_TRUE(Register(hive, L"lib", Registration{0x106, kVendor, kDevice, 5, prefix + full}));
      VRKStatus status = 0;
      EXPECT_EQ(Pick(0x304, nullptr, &status), L"") << (hive == HKEY_CURRENT_USER ? "user " : "machine ") << static_cast<char>(prefix[2]);
      EXPECT_EQ(status, VRK_ERR_UNSUPPORTED);
      EXPECT_FALSE(IsLoaded(L"vrk_a.dll"));
    }
  }
  // The same file by its drive path is loaded.
  DeleteDispatchKeys();
  ASSERT_TRUE(Register(HKEY_LOCAL_MACHINE, L"lib", Hw(5, L"vrk_a.dll")));
  EXPECT_EQ(Pick(), L"vrk_a.dll");
}

TEST_F(RegistrySearch, SubkeyWithoutAllValuesIsSkipped) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"good", Hw(1, L"vrk_b.dll")));
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"partial", Hw(9, L"vrk_a.dll")));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(kDispatchKey) + L"\\partial").c_str(), 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  RegDeleteValueW(key, L"DeviceID");
  RegCloseKey(key);
  EXPECT_EQ(Pick(), L"vrk_b.dll");
}

// "Path" is read into at most 1024 bytes. A text of exactly 512 characters without terminator
// fills that buffer; it must be skipped, not cut to 511 characters (which would name another
// file). 511 characters with their terminator are still a usable path.
TEST_F(RegistrySearch, PathFillingTheWholeBufferIsTooLong) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"lib", Hw(5, L"vrk_a.dll")));
  const std::wstring longPath = L"C:\\" + std::wstring(509, L'x');
  SetRawPath(HKEY_CURRENT_USER, L"lib", REG_SZ, longPath.data(), 1024);

  VRK::LibraryRegistrySearch search;
  ASSERT_EQ(search.Init(0, 0, 0), VRK_ERR_NONE);
  std::vector<wchar_t> path(1024);
  uint32_t type = 9;
  EXPECT_EQ(search.SelectNext(path.data(), path.size(), &type, VRKMakeVersion(1, 6)), VRK_ERR_NOT_FOUND);
  search.Release();

  const std::wstring fits = L"C:\\" + std::wstring(508, L'y');
  SetRawPath(HKEY_CURRENT_USER, L"lib", REG_SZ, fits.c_str(), 1024);
  ASSERT_EQ(search.Init(0, 0, 0), VRK_ERR_NONE);
  ASSERT_EQ(search.SelectNext(path.data(), path.size(), &type, VRKMakeVersion(1, 6)), VRK_ERR_NONE);
  EXPECT_EQ(std::wstring(path.data()), fits);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(search.SelectNext(path.data(), path.size(), &type, VRKMakeVersion(1, 6)), VRK_ERR_NOT_FOUND)
      << "each subkey is yielded once";
}

TEST_F(RegistrySearch, LibraryWithoutA16EntryPointIsRefusedFor16) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"old", Hw(5, L"vrk_nopriority.dll")));
  VRKStatus status = 0;
  EXPECT_EQ(Pick(0x304, nullptr, &status), L"");  // null version: 1.6
  EXPECT_EQ(status, VRK_ERR_UNSUPPORTED);
  EXPECT_FALSE(IsLoaded(L"vrk_nopriority.dll"));

  // Accepted for 1.0; the entry point it lacks forwards as -6 without a call.
  VRKVersion v10 = VRKMakeVersion(1, 0);
  VRKSession* s = nullptr;
  ASSERT_EQ(VRKInit(0x304, &v10, &s), VRK_ERR_NONE);
  EXPECT_EQ(LoadedFile(s), L"vrk_nopriority.dll");
  EXPECT_EQ(VRKSetPriority(s, 1), VRK_ERR_INVALID_HANDLE);
  vrkPriority priority = 0;
  EXPECT_EQ(VRKGetPriority(s, &priority), VRK_ERR_UNSUPPORTED) << "a bound entry answers for itself";
  EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
}

TEST_F(RegistrySearch, AdapterRowsFollowTheAdaptersPresent) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"lib", Hw(5, L"vrk_a.dll")));
  // One adapter: the probe for adapter 1 fails, so the row for adapter 1 finds nothing.
  VRKStatus status = 0;
  EXPECT_EQ(Pick(0x305, nullptr, &status), L"");
  EXPECT_EQ(status, VRK_ERR_UNSUPPORTED);

  // The maker's adapter second: adapter 1 matches; request 4 reaches it on its second row.
  KvGfx_SetAdapters(KVGFX_ADAPTERS_FOREIGN_FIRST);
  for (vrkIMPL impl : {0x305u, 0x304u}) {
    VRKSession* s = nullptr;
    ASSERT_EQ(VRKInit(impl, nullptr, &s), VRK_ERR_NONE) << impl;
    vrkIMPL handed = 0;
    EXPECT_EQ(VRKQueryIMPL(s, &handed), VRK_ERR_NONE);
    EXPECT_EQ(handed, 0x305u) << "code 5 (adapter 1) with the interface bits";
    EXPECT_EQ(s->ImplementationCode(), 5u);
    EXPECT_EQ(s->LibraryType(), 0u);
    EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
  }
}

TEST_F(RegistrySearch, AdapterProbeLoadsDxgiFromTheSystemFolderOnly) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"lib", Hw(5, L"vrk_a.dll")));
  EXPECT_EQ(Pick(), L"vrk_a.dll") << "the maker's adapter is found through the system's DXGI";
  wchar_t mark[4] = {};
  EXPECT_EQ(GetEnvironmentVariableW(L"KV_TEST_APP_FOLDER_DXGI_LOADED", mark, 4), 0u)
      << "the dxgi.dll in the application's folder was loaded";
}

// Code 3 tries the hardware rows in both storages before the software row, whatever the merits.
TEST_F(RegistrySearch, HardwareRowsComeBeforeTheSoftwareRow) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"sw", Registration{0x106, 0, 0, 9, InExeDir(L"vrk_b.dll")}));
  ASSERT_TRUE(Register(HKEY_LOCAL_MACHINE, L"hw", Hw(1, L"vrk_a.dll")));
  EXPECT_EQ(Pick(0x303), L"vrk_a.dll");
  ScopedEnv refuse("VRK_STANDIN_INIT_STATUS_VRK_A", "-3");
  VRKSession* s = nullptr;
  ASSERT_EQ(VRKInit(0x303, nullptr, &s), VRK_ERR_NONE);
  EXPECT_EQ(LoadedFile(s), L"vrk_b.dll");
  EXPECT_EQ(s->ImplementationCode(), 1u) << "the software row hands code 1";
  EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
}

TEST_F(RegistrySearch, NoAdapterMeansNoRegisteredLibrary) {
  ASSERT_TRUE(Register(HKEY_CURRENT_USER, L"sw", Registration{0x106, 0, 0, 1, InExeDir(L"vrk_b.dll")}));
  KvGfx_SetAdapters(KVGFX_ADAPTERS_NONE);
  VRKStatus status = 0;
  EXPECT_EQ(Pick(0x301, nullptr, &status), L"") << "the adapter is probed for software searches too";
  EXPECT_EQ(status, VRK_ERR_UNSUPPORTED);
}

TEST_F(RegistrySearch, SoftwareLibraryIsRegisteredWithoutAdapter) {
  ASSERT_TRUE(Register(HKEY_LOCAL_MACHINE, L"sw", Registration{0x106, 0, 0, 1, InExeDir(L"vrk_b.dll")}));
  VRKSession* s = nullptr;
  ASSERT_EQ(VRKInit(0x201, nullptr, &s), VRK_ERR_NONE);
  EXPECT_EQ(LoadedFile(s), L"vrk_b.dll");
  EXPECT_EQ(s->LibraryType(), 1u);
  vrkIMPL handed = 0;
  EXPECT_EQ(VRKQueryIMPL(s, &handed), VRK_ERR_NONE);
  EXPECT_EQ(handed, 0x201u);
  EXPECT_EQ(VRKClose(s), VRK_ERR_NONE);
  // A hardware-only request does not take the software entry.
  EXPECT_EQ(Pick(0x302), L"");
}

TEST(DispatchRegKey, StringReadsAreTerminatedAndReportLoss) {
  const wchar_t* sub = L"Software\\Veloq\\VrekSDK\\DispatchRegKeyTest";
  HKEY raw = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr), ERROR_SUCCESS);
  // The registry adds a forgotten terminator when the character behind the counted data is one,
  // so the stored texts are cut out of a longer text: "full" is 8 characters without terminator.
  const wchar_t text[] = L"abcdefghij";
  ASSERT_EQ(RegSetValueExW(raw, L"full", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 16), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(raw, L"short", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 8), ERROR_SUCCESS);
  const DWORD number = 7;
  RegSetValueExW(raw, L"number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
  RegCloseKey(raw);

  VRK::DispatchRegKey key;
  ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, sub, KEY_READ));
  wchar_t buffer[8];
  DWORD size = sizeof(buffer);
  bool truncated = false;
  // A text that fills the buffer without its terminator is read whole by the registry; the key
  // terminates it inside the buffer, which cuts its last character, and reports the loss.
  ASSERT_TRUE(key.QueryValue(L"full", REG_SZ, buffer, &size, &truncated));
  EXPECT_EQ(size, 16u);
  EXPECT_STREQ(buffer, L"abcdefg");
  EXPECT_TRUE(truncated);
  size = sizeof(buffer);
  ASSERT_TRUE(key.QueryValue(L"short", REG_SZ, buffer, &size, &truncated));
  EXPECT_STREQ(buffer, L"abcd");
  EXPECT_FALSE(truncated);
  size = sizeof(buffer);
  EXPECT_FALSE(key.QueryValue(L"number", REG_SZ, buffer, &size)) << "type must match";
  EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, L"Software\\Veloq\\VrekSDK\\NoSuchKey", KEY_READ));
  EXPECT_TRUE(key.IsOpen()) << "a failed open keeps the key held before";
  key.Release();
  RegDeleteTreeW(HKEY_CURRENT_USER, sub);
}

}  // namespace
