#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/registry.h"
#include "platform/registry_file.h"
#include "platform/whole_file.h"

namespace {

constexpr const char kDefaultPath[] = "/etc/lumeno/registry.reg";
constexpr const char kRoot[] = "HKEY_LOCAL_MACHINE";  // already in folded case

// Far beyond any export of a web server's settings; a bigger file is taken
// for a mistake rather than read into memory.
constexpr std::size_t kMaxFileSize = 64 << 20;

struct LoadedRegistry {
  platform::RegistryFile file;
  // Folded path of every key that exists: those named in the file, mapped to
  // their key, and the parents they imply, mapped to nullptr.
  std::unordered_map<std::string, const platform::RegistryFileKey*> keys;
};

}  // namespace

// What an HKEY points to. Each handle keeps the registry it was opened on,
// so it stays good across ResetRegistryForTesting until it is closed.
struct RegistryKey {
  std::shared_ptr<const LoadedRegistry> registry;
  std::string folded;                       // full path
  const platform::RegistryFileKey* key;     // nullptr: a key with no values of its own
};

namespace {

// One thread per process: no locking. Never destroyed, so nothing runs at exit.
struct State {
  std::shared_ptr<const LoadedRegistry> registry;
  std::unordered_set<RegistryKey*> open;  // a handle not in here is refused, never followed
};

State& TheState() {
  static State* const state = new State;
  return *state;
}

// Anything but a readable regular file is no file.
bool ReadFile(const char* path, std::string& out) {
  std::size_t size = 0;
  char* bytes = platform::ReadWholeFile(path, kMaxFileSize, size);
  if (bytes == nullptr) return false;
  out.assign(bytes, size);
  std::free(bytes);
  return true;
}

std::shared_ptr<const LoadedRegistry> Load() {
  auto loaded = std::make_shared<LoadedRegistry>();
  std::string bytes;
  if (ReadFile(platform::RegistryFilePath(), bytes)) loaded->file = platform::ParseRegistryFile(bytes);
  // The registry editor imports nothing from a file with a wrong first line.
  if (!loaded->file.header_ok) loaded->file.keys.clear();
  for (const platform::RegistryFileKey& key : loaded->file.keys) {
    std::string folded = platform::FoldRegistryName(key.path);
    for (std::size_t at = folded.find('\\'); at != std::string::npos; at = folded.find('\\', at + 1)) {
      loaded->keys.try_emplace(folded.substr(0, at), nullptr);
    }
    loaded->keys[std::move(folded)] = &key;
  }
  return loaded;
}

// Read on first use, then kept for the life of the process.
const std::shared_ptr<const LoadedRegistry>& Current() {
  State& state = TheState();
  if (!state.registry) state.registry = Load();
  return state.registry;
}

const platform::RegistryFileKey* RootKey(const LoadedRegistry& registry) {
  const auto it = registry.keys.find(kRoot);
  return it == registry.keys.end() ? nullptr : it->second;
}

// The key behind a handle: HKEY_LOCAL_MACHINE, or one this process opened.
bool KeyOf(HKEY hKey, const platform::RegistryFileKey*& key) {
  if (hKey == HKEY_LOCAL_MACHINE) {
    key = RootKey(*Current());
    return true;
  }
  if (hKey == nullptr || !TheState().open.contains(hKey)) return false;
  key = hKey->key;
  return true;
}

// Every component present: "A\\B", "\\A" and "A\\" name no key.
bool ValidSubKey(const char* subKey) {
  const std::size_t n = std::strlen(subKey);
  if (subKey[0] == '\\' || subKey[n - 1] == '\\') return false;
  return std::strstr(subKey, "\\\\") == nullptr;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  // Access rights mean nothing here: the file is only ever read.
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;

  std::shared_ptr<const LoadedRegistry> registry;
  std::string path;
  const platform::RegistryFileKey* key = nullptr;
  if (hKey == HKEY_LOCAL_MACHINE) {
    registry = Current();
    path = kRoot;
    key = RootKey(*registry);
  } else if (hKey != nullptr && TheState().open.contains(hKey)) {
    registry = hKey->registry;
    path = hKey->folded;
    key = hKey->key;
  } else {
    return ERROR_INVALID_HANDLE;
  }

  if (lpSubKey != nullptr && lpSubKey[0] != '\0') {
    if (!ValidSubKey(lpSubKey)) return ERROR_FILE_NOT_FOUND;
    path += '\\';
    path += platform::FoldRegistryName(lpSubKey);
    const auto it = registry->keys.find(path);
    if (it == registry->keys.end()) return ERROR_FILE_NOT_FOUND;
    key = it->second;
  }

  RegistryKey* handle = new RegistryKey{std::move(registry), std::move(path), key};
  TheState().open.insert(handle);
  *phkResult = handle;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  const platform::RegistryFileKey* key = nullptr;
  if (!KeyOf(hKey, key)) return ERROR_INVALID_HANDLE;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  const platform::RegistryValue* value =
      key == nullptr ? nullptr : platform::FindRegistryValue(*key, lpValueName == nullptr ? "" : lpValueName);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;

  if (lpType != nullptr) *lpType = value->type;
  const DWORD size = static_cast<DWORD>(value->data.size());
  if (lpData != nullptr) {
    if (size > *lpcbData) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(lpData, value->data.data(), size);
  }
  if (lpcbData != nullptr) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  const platform::RegistryFileKey* key = nullptr;
  if (!KeyOf(hKey, key)) return ERROR_INVALID_HANDLE;
  if (key == nullptr || dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
  if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;

  const platform::RegistryValue& value = key->values[dwIndex];
  const DWORD size = static_cast<DWORD>(value.data.size());
  // Nothing is written unless both name and data fit.
  if (value.name.size() >= *lpcchValueName) return ERROR_MORE_DATA;
  if (lpData != nullptr && size > *lpcbData) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }

  std::memcpy(lpValueName, value.name.data(), value.name.size());
  lpValueName[value.name.size()] = '\0';
  *lpcchValueName = static_cast<DWORD>(value.name.size());
  if (lpType != nullptr) *lpType = value.type;
  if (lpData != nullptr && size > 0) std::memcpy(lpData, value.data.data(), size);
  if (lpcbData != nullptr) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  State& state = TheState();
  if (hKey == nullptr || state.open.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  delete hKey;
  return ERROR_SUCCESS;
}

namespace platform {

const char* RegistryFilePath() {
  // Set but empty counts as unset, as a shell's "LUMENO_REGISTRY= prog" means.
  const char* path = std::getenv("LUMENO_REGISTRY");
  return path != nullptr && path[0] != '\0' ? path : kDefaultPath;
}

void ResetRegistryForTesting() { TheState().registry.reset(); }

}  // namespace platform
