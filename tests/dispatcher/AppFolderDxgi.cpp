// A library named dxgi.dll placed beside the test executable, where the application's folder would
// be searched first by a bare-name load. Loading it leaves a mark in the process's environment;
// its factory refuses, so an adapter probe that reached it would find no adapter.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) SetEnvironmentVariableW(L"KV_TEST_APP_FOLDER_DXGI_LOADED", L"1");
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI CreateDXGIFactory1(REFIID, void** factory) {
  if (factory) *factory = nullptr;
  return E_FAIL;
}
