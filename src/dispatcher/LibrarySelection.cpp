// VRKInit: finds a library for the request among the registered ones, then by default name, and
// opens its session. Runs wholly under the dispatcher lock.

#include "dispatcher/LibrarySelection.h"

#include "core/Log.h"
#include "core/ProcessTrust.h"
#include "dispatcher/DispatcherLock.h"
#include "dispatcher/LibraryRegistrySearch.h"
#include "dispatcher/VRKSession.h"
#include "dispatcher/VrkDispatcher.h"

#include <cwchar>
#include <new>

const VRKCandidate VRKCandidateTable[7] = {
    {0, 2, 0}, {1, 1, 0}, {0, 2, 0}, {0, 5, 1}, {0, 6, 2}, {0, 7, 3}, {1, 1, 0},
};

const VRKImplRange VRKImplRangeTable[8] = {
    {0, 1}, {1, 1}, {0, 0}, {2, 6}, {2, 5}, {3, 3}, {4, 4}, {5, 5},
};

namespace {
const wchar_t* const kDefaultLibraryNames[2] = {L"libvrkhw64.dll", L"libvrksw64.dll"};
constexpr size_t kPathChars = 1024;

// The first storage whose registrations may name a library: the user's (0) only in a process the
// user could have started anyway; an elevated process or a service takes the machine's (1) alone,
// and says so when the user has a dispatch key of their own.
uint32_t FirstTrustedStorage() {
  if (UserHiveMayNamePaths()) return 0;
  VRK::DispatchRegKey userKey;
  if (userKey.Open(HKEY_CURRENT_USER, VRK::kDispatchKeyPath, KEY_READ)) {
    KV_LOGW(3, L"Dispatch entries under HKEY_CURRENT_USER\\%ls ignored: an elevated process or a service loads "
               L"only the libraries HKEY_LOCAL_MACHINE registers",
            VRK::kDispatchKeyPath);
  }
  return 1;
}
}  // namespace

VRKStatus VRKGetDefaultLibraryName(wchar_t* buffer, size_t capacity, uint32_t libraryType) {
  const wchar_t* name = kDefaultLibraryNames[libraryType & 1];
  if (!buffer || std::wcslen(name) >= capacity) return VRK_ERR_UNKNOWN;
  std::wcscpy(buffer, name);
  return VRK_ERR_NONE;
}

extern "C" VRKStatus VRKInit(vrkIMPL impl, VRKVersion* ver, VRKSession** session) {
  VRKLockGuard lock;

  const uint32_t code = impl & VRK_IMPL_CODE_MASK;
  const uint32_t ifaceBits = impl & ~uint32_t(VRK_IMPL_CODE_MASK);
  if (!session) return VRK_ERR_NULL_PTR;
  if (code > 7) return VRK_ERR_UNSUPPORTED;

  const VRKVersion requested = ver ? *ver : VRKMakeVersion(1, 6);
  *session = nullptr;

  VRKSession* handle = new (std::nothrow) VRKSession(requested);
  if (!handle) return VRK_ERR_MEMORY_ALLOC;

  const VRKImplRange range = VRKImplRangeTable[code];
  wchar_t path[kPathChars];
  bool found = false;

  // Registered libraries: every trusted storage of every row, highest merit first.
  const uint32_t firstStorage = FirstTrustedStorage();
  for (uint32_t r = range.first; r <= range.last && !found; ++r) {
    const VRKCandidate& row = VRKCandidateTable[r];
    for (uint32_t storage = firstStorage; storage < 2 && !found; ++storage) {
      VRK::LibraryRegistrySearch search;
      if (search.Init(row.libraryType, row.adapterIndex, storage) != VRK_ERR_NONE) continue;
      for (;;) {
        uint32_t libraryType = 0;
        if (search.SelectNext(path, kPathChars, &libraryType, requested) != VRK_ERR_NONE) break;
        if (handle->BindLibrary(path, libraryType, row.code, ifaceBits) == VRK_ERR_NONE) {
          found = true;
          break;
        }
        handle->Unload();
      }
      search.Release();
    }
  }

  VRKStatus status = VRK_ERR_NONE;
  if (!found) {
    // Default names, each looked for only in the application's and the system's folder.
    for (uint32_t r = range.first; r <= range.last; ++r) {
      const VRKCandidate& row = VRKCandidateTable[r];
      status = VRKGetDefaultLibraryName(path, kPathChars, row.libraryType);
      if (status == VRK_ERR_NONE) {
        status = handle->BindLibrary(path, row.libraryType, row.code, ifaceBits);
        if (status != VRK_ERR_NONE && status != VRK_WRN_PARTIAL_ACCELERATION) handle->UnloadModule();
      }
      if (status >= 0) break;
    }
  }

  if (status == VRK_ERR_NONE || status == VRK_WRN_PARTIAL_ACCELERATION) {
    *session = handle;
    return status;
  }
  handle->Unload();
  delete handle;
  return status;
}
