// Registration of the product DLL as an installer does it: regsvr32 (and DllRegisterServer /
// DllUnregisterServer called directly), then what the system's registry and the runtime's
// filter mapper hold afterwards.

#include <windows.h>
#include <dshow.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "tests/filter/FilterTestSupport.h"

using namespace kvtest;

namespace {

std::wstring Lower(std::wstring s)
{
    for (auto& c : s) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return s;
}

struct MapperQuery {
    DWORD minMerit;
    bool inputNeeded;
    GUID outMajor;
    GUID outSub;
};

// How many filters the runtime's filter mapper lists with our CLSID for this query; the friendly
// name of the last one goes to `name`.
int CountOurFilters(const MapperQuery& q, std::wstring* name = nullptr)
{
    IFilterMapper2* mapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(&mapper));
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) {
        return -1;
    }
    GUID types[2] = {q.outMajor, q.outSub};
    IEnumMoniker* monikers = nullptr;
    hr = mapper->EnumMatchingFilters(&monikers, 0, FALSE, q.minMerit, q.inputNeeded, 0, nullptr, nullptr, nullptr,
                                     FALSE, TRUE, 1, types, nullptr, nullptr);
    mapper->Release();
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    if (FAILED(hr) || monikers == nullptr) {
        return -1;
    }
    int count = 0;
    IMoniker* moniker = nullptr;
    while (monikers->Next(1, &moniker, nullptr) == S_OK) {
        IPropertyBag* bag = nullptr;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR &&
                Lower(v.bstrVal) == Lower(kFilterClsidText)) {
                ++count;
                VARIANT n;
                VariantInit(&n);
                if (name != nullptr && SUCCEEDED(bag->Read(L"FriendlyName", &n, nullptr)) && n.vt == VT_BSTR) {
                    *name = n.bstrVal;
                }
                VariantClear(&n);
            }
            VariantClear(&v);
            bag->Release();
        }
        moniker->Release();
    }
    monikers->Release();
    return count;
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_NE(m_dll.Module(), nullptr) << "product DLL not found beside the test";
        ASSERT_EQ(m_dll.Unregister(), S_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_dll.Unregister(), S_OK);
        CoUninitialize();
    }

    ProductDll m_dll;
};

TEST_F(RegistrationTest, Regsvr32WritesClsidKeysWithBothThreading)
{
    ASSERT_EQ(RunRegsvr32(false), 0);

    bool found = false;
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, ClsidKeyPath(), L"", &found), kFilterName);
    EXPECT_TRUE(found);
    std::wstring server = ReadString(HKEY_CLASSES_ROOT, ClsidKeyPath(L"InprocServer32"), L"", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(Lower(server), Lower(ProductDllPath()));
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, ClsidKeyPath(L"InprocServer32"), L"ThreadingModel", &found), L"Both");
    EXPECT_TRUE(found);
}

// Through the runtime's mapper: the one output pin offers each registered media type, the merit is
// exactly MERIT_DO_NOT_USE, and nothing else matches.
TEST_F(RegistrationTest, MapperFindsFilterByMeritAndPinTypes)
{
    ASSERT_EQ(RunRegsvr32(false), 0);

    struct Case {
        const char* what;
        MapperQuery query;
        int expected;
    };
    const Case cases[] = {
        {"NV12 output", {MERIT_DO_NOT_USE, false, MEDIATYPE_Video, MEDIASUBTYPE_NV12}, 1},
        {"H.264 output", {MERIT_DO_NOT_USE, false, MEDIATYPE_Video, kSubtypeH264}, 1},
        {"MPEG-2 video output", {MERIT_DO_NOT_USE, false, MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO}, 1},
        {"merit above MERIT_DO_NOT_USE", {MERIT_DO_NOT_USE + 1, false, MEDIATYPE_Video, kSubtypeH264}, 0},
        {"unregistered subtype", {MERIT_DO_NOT_USE, false, MEDIATYPE_Video, MEDIASUBTYPE_RGB32}, 0},
        {"audio output", {MERIT_DO_NOT_USE, false, MEDIATYPE_Audio, kSubtypeH264}, 0},
        {"an input pin", {MERIT_DO_NOT_USE, true, MEDIATYPE_Video, kSubtypeH264}, 0},
    };
    for (const Case& c : cases) {
        std::wstring name;
        EXPECT_EQ(CountOurFilters(c.query, &name), c.expected) << c.what;
        if (c.expected > 0) {
            EXPECT_EQ(name, kFilterName) << c.what;
        }
    }
}

TEST_F(RegistrationTest, RegisteringTwiceLeavesOneRegistration)
{
    ASSERT_EQ(m_dll.Register(), S_OK);
    ASSERT_EQ(m_dll.Register(), S_OK);

    EXPECT_EQ(CountSubkeys(HKEY_CLASSES_ROOT, ClsidKeyPath()), 1);  // InprocServer32 only
    EXPECT_EQ(CountOurFilters({MERIT_DO_NOT_USE, false, MEDIATYPE_Video, kSubtypeH264}), 1);
}

TEST_F(RegistrationTest, UnregisterRemovesWholeClsidTree)
{
    ASSERT_EQ(RunRegsvr32(false), 0);
    // Something else below the class key, two levels deep, must go as well.
    HKEY extra = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, ClsidKeyPath(L"Extra\\Deeper").c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &extra, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(extra);

    ASSERT_EQ(RunRegsvr32(true), 0);

    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClsidKeyPath()));
    EXPECT_EQ(CountOurFilters({MERIT_DO_NOT_USE, false, MEDIATYPE_Video, kSubtypeH264}), 0);
}

// An elevated registration (Wine runs every process elevated) writes the machine's classes, also
// when the user's classes already hold our class key, where the merged HKEY_CLASSES_ROOT would
// write; unregistration deletes it there and leaves the user's key alone.
TEST_F(RegistrationTest, ElevatedRegistrationWritesTheMachinesClasses)
{
    const std::wstring classKey = L"Software\\Classes\\" + ClsidKeyPath();
    struct UserKey {
        const std::wstring& path;
        ~UserKey() { RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()); }
    } userKey{classKey};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, classKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    ASSERT_EQ(RunRegsvr32(false), 0);
    bool found = false;
    const std::wstring server = ReadString(HKEY_LOCAL_MACHINE, classKey + L"\\InprocServer32", L"", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(Lower(server), Lower(ProductDllPath()));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, classKey + L"\\InprocServer32"));

    ASSERT_EQ(RunRegsvr32(true), 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, classKey));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, classKey));
}

TEST_F(RegistrationTest, UnregisterSucceedsWhenNeverRegistered)
{
    ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClsidKeyPath()));
    EXPECT_EQ(RunRegsvr32(true), 0);
    EXPECT_EQ(m_dll.Unregister(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClsidKeyPath()));
}

}  // namespace
