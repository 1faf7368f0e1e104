// Read access to the machine's registry, under the system's own names.
// Windows: the real calls. Elsewhere: a registry file in the registry
// editor's export format (LUMENO_REGISTRY, else /etc/lumeno/registry.reg),
// read once per process on the first open and never written.
#pragma once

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
}  // namespace platform
#endif
