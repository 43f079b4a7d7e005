// Module entry, class objects, unload query and registration.
#include "dshow/DllEntry.h"

#include "dshow/ClassFactory.h"
#include "dshow/ComBase.h"

#include "core/ProcessTrust.h"

#include <new>

HINSTANCE g_hInst = NULL;

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
// The C++ runtime's own hook for giving back what it keeps for the life of the module.
void __freeres() noexcept;
}  // namespace __gnu_cxx
#endif

namespace {
// Gives back what the statically linked C++ runtime keeps for the module's life. Only GCC's
// runtime (libstdc++) takes such a block at load; other runtimes need nothing here.
void ReleaseRuntimeReserve()
{
#if defined(__GLIBCXX__)
    __gnu_cxx::__freeres();
#endif
}
}  // namespace

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv) {
    switch (ulReason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls(hInstance);
            g_hInst = hInstance;
            for (int i = 0; i < g_cTemplates; i++) {
                const CFactoryTemplate* pT = &g_Templates[i];
                if (pT->m_lpfnInit != NULL) {
                    (*pT->m_lpfnInit)(TRUE, pT->m_ClsID);
                }
            }
            break;
        case DLL_PROCESS_DETACH:
            for (int i = 0; i < g_cTemplates; i++) {
                const CFactoryTemplate* pT = &g_Templates[i];
                if (pT->m_lpfnInit != NULL) {
                    (*pT->m_lpfnInit)(FALSE, pT->m_ClsID);
                }
            }
            // The C++ runtime linked into this DLL takes a block (about 73 KB) at load for
            // exceptions thrown when memory runs out, and nothing else gives it back: a host that
            // frees and loads the DLL again would leak it each time. Only on FreeLibrary (pv
            // null): at process exit other threads may still be inside the DLL.
            if (pv == NULL) {
                ReleaseRuntimeReserve();
            }
            break;
        default:
            break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
    CheckPointer(pv, E_POINTER);
    *pv = NULL;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate* pT = &g_Templates[i];
        if (pT->IsClassID(rClsID)) {
            CClassFactory* pFactory = new (std::nothrow) CClassFactory(pT);
            if (pFactory == NULL) {
                return E_OUTOFMEMORY;
            }
            pFactory->AddRef();
            *pv = static_cast<IClassFactory*>(pFactory);
            return NOERROR;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
    if (CClassFactory::IsLocked() || CBaseObject::ObjectsActive() != 0) {
        return S_FALSE;
    }
    return S_OK;
}

// "CLSID\{...}" for a class id.
static bool ClsidKeyName(const CLSID* clsid, WCHAR (&name)[64]) {
    WCHAR guid[40];
    if (StringFromGUID2(*clsid, guid, 40) == 0) {
        return false;
    }
    return SUCCEEDED(StringCchPrintfW(name, 64, L"CLSID\\%s", guid));
}

static HRESULT SetDefaultValue(HKEY key, LPCWSTR name, LPCWSTR value) {
    DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR));
    LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

// The classes key registration writes and unregistration deletes: the machine's
// (HKLM\Software\Classes) in an elevated process, the user's (HKCU\Software\Classes) otherwise.
// Never the merged HKEY_CLASSES_ROOT, which writes into the user's hive whenever the user's
// classes already hold the key, whatever the rights of the process.
static LONG OpenClassesKey(HKEY* classes) {
    const HKEY hive = CurrentProcessTrustApi().isElevated() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    return RegCreateKeyExW(hive, L"Software\\Classes", 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE | DELETE | KEY_READ,
                           NULL, classes, NULL);
}

// CLSID\{clsid} = name; its InprocServer32 = path, ThreadingModel = "Both" (in OpenClassesKey's).
static HRESULT RegisterClassKeys(const CFactoryTemplate* pT, LPCWSTR modulePath) {
    WCHAR keyName[64];
    if (!ClsidKeyName(pT->m_ClsID, keyName)) {
        return E_UNEXPECTED;
    }
    HKEY classes = NULL;
    LONG rc = OpenClassesKey(&classes);
    if (rc != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(rc);
    }
    HKEY hkClsid = NULL;
    rc = RegCreateKeyExW(classes, keyName, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &hkClsid, NULL);
    RegCloseKey(classes);
    if (rc != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(rc);
    }
    HRESULT hr = SetDefaultValue(hkClsid, NULL, pT->m_Name != NULL ? pT->m_Name : L"");
    if (SUCCEEDED(hr)) {
        HKEY hkServer = NULL;
        rc = RegCreateKeyExW(hkClsid, L"InprocServer32", 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &hkServer, NULL);
        if (rc != ERROR_SUCCESS) {
            hr = HRESULT_FROM_WIN32(rc);
        } else {
            hr = SetDefaultValue(hkServer, NULL, modulePath);
            if (SUCCEEDED(hr)) {
                hr = SetDefaultValue(hkServer, L"ThreadingModel", L"Both");
            }
            RegCloseKey(hkServer);
        }
    }
    RegCloseKey(hkClsid);
    return hr;
}

static HRESULT UnregisterClassKeys(const CFactoryTemplate* pT) {
    WCHAR keyName[64];
    if (!ClsidKeyName(pT->m_ClsID, keyName)) {
        return E_UNEXPECTED;
    }
    HKEY classes = NULL;
    LONG rc = OpenClassesKey(&classes);
    if (rc == ERROR_SUCCESS) {
        rc = RegDeleteTreeW(classes, keyName);
        RegCloseKey(classes);
    }
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
        return S_OK;
    }
    return HRESULT_FROM_WIN32(rc);
}

// Registers or unregisters one row with whichever mapper is available.
static HRESULT MapperRegister(const CFactoryTemplate* pT, IFilterMapper2* pFM2, IFilterMapper* pFM, BOOL bRegister) {
    const AMOVIESETUP_FILTER* psetup = pT->m_pAMovieSetup_Filter;
    HRESULT hr;
    if (pFM2 != NULL) {
        hr = pFM2->UnregisterFilter(NULL, NULL, *pT->m_ClsID);
        if (bRegister) {
            REGFILTER2 rf2;
            ZeroMemory(&rf2, sizeof(rf2));
            rf2.dwVersion = 1;
            rf2.dwMerit = psetup->dwMerit;
            rf2.cPins = psetup->nPins;
            rf2.rgPins = psetup->lpPin;
            hr = pFM2->RegisterFilter(*pT->m_ClsID, pT->m_Name, NULL, NULL, NULL, &rf2);
        }
    } else {
        hr = AMovieSetupRegisterFilter(psetup, pFM, bRegister);
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        hr = S_OK;
    }
    return hr;
}

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
    // The module's own path, as the registry records it.
    WCHAR modulePath[MAX_PATH];
    DWORD len = GetModuleFileNameW(g_hInst, modulePath, MAX_PATH);
    if (len == 0) {
        DWORD err = GetLastError();
        return err != 0 ? HRESULT_FROM_WIN32(err) : E_FAIL;
    }
    if (len >= MAX_PATH) {
        // A truncated path would register a server that cannot be loaded.
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }

    HRESULT hr = S_OK;
    if (bRegister) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); i++) {
            hr = RegisterClassKeys(&g_Templates[i], modulePath);
        }
        if (FAILED(hr)) {
            return hr;
        }
    }

    HRESULT hrCoInit = CoInitialize(NULL);
    IFilterMapper2* pFM2 = NULL;
    IFilterMapper* pFM = NULL;
    hr = CoCreateInstance(CLSID_FilterMapper2, NULL, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(&pFM2));
    if (FAILED(hr)) {
        pFM2 = NULL;
        hr = CoCreateInstance(CLSID_FilterMapper, NULL, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&pFM));
        if (FAILED(hr)) {
            pFM = NULL;
        }
    }
    if (SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); i++) {
            if (g_Templates[i].m_pAMovieSetup_Filter != NULL) {
                hr = MapperRegister(&g_Templates[i], pFM2, pFM, bRegister);
            }
        }
    }
    if (pFM2 != NULL) {
        pFM2->Release();
    }
    if (pFM != NULL) {
        pFM->Release();
    }
    CoFreeUnusedLibraries();
    // Only undo an initialisation that we made (not one that failed because the thread already
    // runs in another apartment).
    if (SUCCEEDED(hrCoInit)) {
        CoUninitialize();
    }

    if (SUCCEEDED(hr) && !bRegister) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); i++) {
            hr = UnregisterClassKeys(&g_Templates[i]);
        }
        if (SUCCEEDED(hr)) {
            hr = S_OK;
        }
    }
    return hr;
}
