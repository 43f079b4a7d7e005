#include "StandinSettings.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>

namespace vrkstandin {

namespace {

bool ReadEnv(const std::string& name, std::string& value) {
  char buffer[512];
  const DWORD n = GetEnvironmentVariableA(name.c_str(), buffer, sizeof(buffer));
  if (n == 0 || n >= sizeof(buffer)) return false;
  value.assign(buffer, n);
  return true;
}

std::string ComputeModuleTag() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ComputeModuleTag), &self);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(self, path, MAX_PATH);
  std::string name(path);
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Taken when the library is loaded rather than in a function-local static, whose guard would go
// through the static runtime's pthread_once and leave a record of the calling thread behind.
const std::string g_moduleTag = ComputeModuleTag();

}  // namespace

const std::string& ModuleTag() { return g_moduleTag; }

bool ReadSetting(const char* name, std::string& value) {
  const std::string base = std::string("VRK_STANDIN_") + name;
  if (ReadEnv(base + "_" + ModuleTag(), value)) return true;
  return ReadEnv(base, value);
}

int64_t SettingInt(const char* name, int64_t fallback) {
  std::string text;
  if (!ReadSetting(name, text)) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (end == text.c_str()) return fallback;
  return v;
}

}  // namespace vrkstandin
