// Unicode text as the 8-bit (A) calls of Windows hand it over, in code page
// 1252: the byte where the code page has the character, else Windows' best
// fit (U+0100 gives 'A'), else '?'. The table comes from Windows itself
// (codepage/, with the probe that made it). Shared by the profile reader and
// the registry file, so both convert alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One UTF-16 code unit; each half of a surrogate pair gives '?'.
char Cp1252FromUnit(char16_t unit);

// UTF-16 to Windows-1252, one byte per code unit: a character outside the
// basic plane gives "??", as on Windows.
std::string Cp1252FromUtf16(std::u16string_view units);

// The character of a Windows-1252 byte. The five bytes the code page leaves
// undefined stand for the code units of the same number, as on Windows.
char16_t UnitFromCp1252(unsigned char byte);

// The encoding that a text file's byte-order mark announces.
enum class TextEncoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

// The encoding of bytes, and in bomSize the length of the mark (0 for kAnsi).
TextEncoding DetectEncoding(std::string_view bytes, std::size_t& bomSize);

// UTF-8 to UTF-16 as Windows decodes it: a character beyond the basic plane
// becomes a surrogate pair, and each ill-formed piece becomes one U+FFFD: a
// byte that can't begin a character; a beginning cut short (the bytes read
// so far); an overlong form, a surrogate or a value beyond U+10FFFF, known
// from its first two bytes (those two).
std::u16string Utf16FromUtf8(std::string_view bytes);

// UTF-16 bytes to code units. A dangling last byte is the unit of its own
// number, in either byte order, as Windows reads it.
std::u16string Utf16FromBytes(std::string_view bytes, bool bigEndian);

}  // namespace platform
