// Reading a value of a profile (INI) file, under the system's own name.
// Windows: the real call. Elsewhere: ours, reading files as the Windows
// reader does.
#pragma once

#include "platform/win_types.h"

#ifndef _WIN32
// Copies the value of lpKeyName in section lpAppName of lpFileName into
// lpReturnedString (nSize bytes, always NUL-terminated when nSize > 0) and
// returns the number of characters placed there. Names match without regard
// to letter case; anything missing or unreadable gives lpDefault (NULL: "").
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
#endif
