// Read access to the machine's registry, under the system's own names.
// Windows: the real calls. Elsewhere: a registry file in the registry
// editor's export format (LUMENO_REGISTRY, else /etc/lumeno/registry.reg),
// read once per process on the first open and never written; a program
// that lives long asks for it to be read again when it changed. One thread
// at a time: a program with threads makes its calls under one lock.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

#ifndef _WIN32
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG RegCloseKey(HKEY hKey);

namespace platform {
// The registry file that the calls above read: LUMENO_REGISTRY, else the default path.
const char* RegistryFilePath();
// Forgets what was read so that the next open reads the file again (tests only).
void ResetRegistryForTesting();
// Reads the file again when it was replaced, changed, appeared or went since
// it was read: one stat, at most once a second of nowMs (MonotonicMs), and
// nothing before the first open. True when it was read again; a file that
// can't be read then is an empty registry, as on a first read.
bool RefreshRegistry(std::int64_t nowMs);
}  // namespace platform
#endif
