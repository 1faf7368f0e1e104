#include "platform/registry.h"
LONG RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY){return 2;}
LONG RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD){return 2;}
LONG RegEnumValueA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD){return 259;}
LONG RegCloseKey(HKEY){return 0;}
