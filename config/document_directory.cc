#include "config/document_directory.h"

#include <cstring>

#include "hitlog/names.h"
#include "platform/registry.h"

namespace {

constexpr const char kServerKey[] = "SOFTWARE\\Ostrel\\WebServer\\CurrentVersion";
constexpr const char kDocMapKey[] = "SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap";
constexpr const char kHostNameKey[] = "SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\MultiHome\\HostName";
constexpr const char kUrlPrefixKey[] = "SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\MultiHome\\URLPrefix";
constexpr unsigned kValueSize = 256;

// Read access only: a web server's service account is seldom granted full
// access under HKEY_LOCAL_MACHINE, and the program never writes.
constexpr REGSAM kAccess = KEY_READ;

// Appends n bytes of text to dir, never past its buffer; reports overflow.
void Append(char* dir, const char* text, std::size_t n, bool& truncated) {
  const std::size_t len = std::strlen(dir);
  const std::size_t room = kDocDirSize - 1 - len;
  if (n > room) {
    n = room;
    truncated = true;
  }
  std::memcpy(dir + len, text, n);
  dir[len + n] = '\0';
}

void CopyText(char* out, const char* text) {
  const std::size_t n = strnlen(text, kValueSize - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

LONG ReadRegistryString(const char* keyPath, const char* valueName, char* out) {
  HKEY hMachine = nullptr;
  HKEY hKey = nullptr;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, kAccess, &hMachine);
  if (result == ERROR_SUCCESS) {
    result = RegOpenKeyExA(hMachine, keyPath, 0, kAccess, &hKey);
    if (result == ERROR_SUCCESS) {
      BYTE buffer[kValueSize];
      DWORD size = kValueSize;
      result = RegQueryValueExA(hKey, valueName, nullptr, nullptr, buffer, &size);
      if (result == ERROR_SUCCESS) {
        // Whatever the type, the text up to its first NUL, never past the data.
        const std::size_t n = strnlen(reinterpret_cast<const char*>(buffer), size < kValueSize ? size : kValueSize - 1);
        std::memcpy(out, buffer, n);
        out[n] = '\0';
      }
      RegCloseKey(hKey);
    }
    RegCloseKey(hMachine);
  }
  return result;
}

bool ResolveDocumentDirectory(const RequestContext& context, char* szDocDir, DocumentDirectoryTrace* trace) {
  bool truncated = false;
  char szRegistryText[kValueSize] = "";

  const LONG rootResult = ReadRegistryString(kServerKey, "ServerRoot", szRegistryText);
  if (trace) {
    trace->serverRootResult = rootResult;
    CopyText(trace->szServerRoot, szRegistryText);
  }
  std::strcpy(szDocDir, szRegistryText);

  const LONG mapResult = ReadRegistryString(kDocMapKey, "/", szRegistryText);
  if (trace) {
    trace->docMapResult = mapResult;
    CopyText(trace->szDocMap, szRegistryText);
  }
  const bool replaces = std::strlen(szRegistryText) >= 2 && szRegistryText[1] == ':';
  if (replaces) {
    std::strcpy(szDocDir, szRegistryText);
  } else {
    Append(szDocDir, szRegistryText, std::strlen(szRegistryText), truncated);
  }

  if (const std::size_t len = std::strlen(szDocDir); len > 0) szDocDir[len - 1] = '\0';

  char szUrlPrefix[kValueSize] = "";
  HKEY hMachine = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, kAccess, &hMachine) == ERROR_SUCCESS) {
    HKEY hHostNames = nullptr;
    if (RegOpenKeyExA(hMachine, kHostNameKey, 0, kAccess, &hHostNames) == ERROR_SUCCESS) {
      if (trace) trace->hostNameKeyOpened = true;
      for (DWORD index = 0;; ++index) {
        char szName[kValueSize];
        BYTE data[kValueSize];
        DWORD nameSize = kValueSize;
        DWORD dataSize = kValueSize;
        DWORD type = 0;
        const LONG result = RegEnumValueA(hHostNames, index, szName, &nameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) continue;
        const std::size_t dataLength =
            strnlen(reinterpret_cast<const char*>(data), dataSize < kValueSize ? dataSize : kValueSize);
        if (dataLength == std::strlen(context.szServerName) &&
            std::memcmp(data, context.szServerName, dataLength) == 0) {
          const LONG prefixResult = ReadRegistryString(kUrlPrefixKey, szName, szUrlPrefix);
          if (trace) {
            trace->matched = true;
            CopyText(trace->szMatchedValue, szName);
            trace->urlPrefixResult = prefixResult;
            CopyText(trace->szUrlPrefix, szUrlPrefix);
          }
          break;
        }
      }
      RegCloseKey(hHostNames);
    }
    RegCloseKey(hMachine);
  }
  Append(szDocDir, szUrlPrefix, std::strlen(szUrlPrefix), truncated);

  const std::size_t pathLength = std::strlen(context.szExecutablePath);
  if (pathLength > kProgramNameLength)
    Append(szDocDir, context.szExecutablePath, pathLength - kProgramNameLength, truncated);

  // The lookup runs to its end all the same, for the checker's trace.
  const bool noServerRoot = rootResult != ERROR_SUCCESS && !replaces;
  if (noServerRoot) szDocDir[0] = '\0';
  if (trace) {
    trace->truncated = truncated;
    trace->noServerRoot = noServerRoot;
  }
  return !noServerRoot;
}
