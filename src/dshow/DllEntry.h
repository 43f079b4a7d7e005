// The module-level functions of the class library, which serve the module's g_Templates table.
//
// The library defines DllGetClassObject and DllCanUnloadNow (declared by the toolchain's COM
// headers) for the module to export. The module itself defines g_Templates / g_cTemplates, its
// DllMain (which hands every call to DllEntryPoint) and DllRegisterServer / DllUnregisterServer
// (which call AMovieDllRegisterServer2 with TRUE / FALSE).
//
// - DllEntryPoint: on process attach turns off thread notifications, records the module handle
//   (g_hInst, used by registration to find the library's path) and calls each row's init routine
//   with TRUE; on process detach calls them with FALSE and, when the detach is an unload by
//   FreeLibrary (not process exit), gives back what the linked C++ runtime keeps for the module's
//   life (its reserve for exceptions when memory runs out), which a reload would take anew.
//   Returns TRUE.
// - DllGetClassObject: *ppv = NULL; E_NOINTERFACE for an interface other than IUnknown or
//   IClassFactory; CLASS_E_CLASSNOTAVAILABLE for a CLSID not in the table; E_OUTOFMEMORY; else a
//   new CClassFactory with one reference.
// - DllCanUnloadNow: S_FALSE while a server lock is held or any counted object lives, else S_OK.
// - AMovieDllRegisterServer2(TRUE): writes CLSID\{clsid} (default value: the row's name) and its
//   InprocServer32 (the module's path, ThreadingModel "Both") for every row into the machine's
//   classes (HKLM\Software\Classes) in an elevated process, else into the user's
//   (HKCU\Software\Classes), never through the merged HKEY_CLASSES_ROOT; then registers every row
//   that has setup data with the filter mapper (IFilterMapper2, else the old IFilterMapper).
//   (FALSE): unregisters every row from the mapper and, when that succeeded, deletes the
//   CLSID\{clsid} trees from the same classes key. ERROR_FILE_NOT_FOUND from the mapper counts as
//   success.
//   The first failure ends the routine and is returned. Runs on the caller's thread; it
//   initialises COM for itself (and uninitialises it only when its own initialisation succeeded).
#pragma once

#include "dshow/DShowCommon.h"
#include "dshow/FactoryTemplate.h"

extern HINSTANCE g_hInst;

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);

STDAPI AMovieDllRegisterServer2(BOOL bRegister);

// Registers (or unregisters) one filter, its pins and their media types with the old
// IFilterMapper.
HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER* psetupdata, IFilterMapper* pIFM, BOOL bRegister);
