// Asks Windows how it hands Unicode text to the 8-bit (A) calls in code page
// 1252. Built with the mingw-w64 cross compiler and run under Wine; its
// output is cp1252.txt beside it (see README.md there).
//
//   probe table DIR     every code point of the basic plane, converted four
//                       ways: WideCharToMultiByte(1252, 0), the same with
//                       WC_NO_BEST_FIT_CHARS, GetPrivateProfileStringA on a
//                       UTF-16LE file written in DIR, RegQueryValueExA on a
//                       value set with RegSetValueExW. Prints the profile
//                       reader's answer for each code point that doesn't
//                       give '?', and a '#' line for each disagreement.
//   probe profile FILE SECTION KEY    one value, as hex bytes (a name
//                                     "hex:c9" stands for the byte c9)
//   probe keys FILE SECTION N         keys k0 .. kN-1, one line each, as hex
//   probe registry KEY VALUE          one value under HKEY_CURRENT_USER, as hex
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr wchar_t kProbeKey[] = L"Software\\LumenoCodepageProbe";

std::string Hex(const char* bytes, int n) {
  std::string out;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += b;
  }
  return out;
}

std::string Convert(wchar_t c, DWORD flags) {
  char out[8];
  const int n = WideCharToMultiByte(1252, flags, &c, 1, out, sizeof out, nullptr, nullptr);
  return Hex(out, n);
}

// Line breaks and NUL can't stand inside a profile value.
bool Writable(unsigned c) { return c != 0 && c != '\n' && c != '\r'; }

// The value "x<c>x" under key "kXXXX", so that no blank or quote of c is trimmed.
std::string ProfileAnswer(const char* path, unsigned c) {
  char key[16];
  std::snprintf(key, sizeof key, "k%04X", c);
  char out[16];
  const DWORD n = GetPrivateProfileStringA("t", key, "", out, sizeof out, path);
  if (n < 2 || out[0] != 'x' || out[n - 1] != 'x') return "!" + Hex(out, static_cast<int>(n));
  return Hex(out + 1, static_cast<int>(n) - 2);
}

std::string RegistryAnswer(HKEY key, unsigned c) {
  char name[16];
  std::snprintf(name, sizeof name, "v%04X", c);
  char out[16];
  DWORD size = sizeof out;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size) != ERROR_SUCCESS)
    return "!";
  return Hex(out, size > 0 ? static_cast<int>(size) - 1 : 0);  // without the NUL
}

int Table(const std::string& dir) {
  const std::string path = dir + "\\probe-utf16.ini";
  std::wstring text = L"\xFEFF[t]\r\n";
  for (unsigned c = 0; c < 0x10000; ++c) {
    if (!Writable(c)) continue;
    wchar_t line[32];
    std::swprintf(line, 32, L"k%04X=x", c);
    text += line;
    text += static_cast<wchar_t>(c);
    text += L"x\r\n";
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::fprintf(stderr, "can't write %s\n", path.c_str()), 1;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);

  HKEY key = nullptr;
  RegDeleteTreeW(HKEY_CURRENT_USER, kProbeKey);
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kProbeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return std::fprintf(stderr, "can't create the registry key\n"), 1;
  for (unsigned c = 0; c < 0x10000; ++c) {
    if (!Writable(c)) continue;
    wchar_t name[16];
    std::swprintf(name, 16, L"v%04X", c);
    const wchar_t data[2] = {static_cast<wchar_t>(c), 0};
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
  }

  std::printf("# code point, then the Windows-1252 bytes that the profile reader returns for it\n");
  std::printf("# (code points not listed give 3f, '?'; 0000, 000a and 000d can't be asked)\n");
  for (unsigned c = 0; c < 0x10000; ++c) {
    if (!Writable(c)) continue;
    const std::string bestFit = Convert(static_cast<wchar_t>(c), 0);
    const std::string exact = Convert(static_cast<wchar_t>(c), WC_NO_BEST_FIT_CHARS);
    const std::string profile = ProfileAnswer(path.c_str(), c);
    const std::string registry = RegistryAnswer(key, c);
    if (profile != bestFit || registry != bestFit) {
      std::printf("# %04x differs: WideCharToMultiByte %s, profile %s, registry %s\n", c, bestFit.c_str(),
                  profile.c_str(), registry.c_str());
    }
    if (profile != "3f" || c == '?') std::printf("%04x %s%s\n", c, profile.c_str(), exact == profile ? "" : " best-fit");
  }
  RegCloseKey(key);
  RegDeleteTreeW(HKEY_CURRENT_USER, kProbeKey);
  DeleteFileA(path.c_str());
  return 0;
}

}  // namespace

// "hex:" followed by hex digits gives those bytes: a command line under Wine
// passes only what the Unix locale can spell.
std::string Arg(const char* arg) {
  if (std::strncmp(arg, "hex:", 4) != 0) return arg;
  std::string out;
  for (const char* p = arg + 4; p[0] && p[1]; p += 2) {
    unsigned b = 0;
    std::sscanf(p, "%2x", &b);
    out.push_back(static_cast<char>(b));
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "table") == 0) return Table(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "profile") == 0) {
    char out[512];
    const DWORD n = GetPrivateProfileStringA(Arg(argv[3]).c_str(), Arg(argv[4]).c_str(), "", out, sizeof out, argv[2]);
    std::printf("%lu %s\n", static_cast<unsigned long>(n), Hex(out, static_cast<int>(n)).c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "registry") == 0) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, Arg(argv[2]).c_str(), 0, KEY_READ, &key);
    if (rc != 0) return std::printf("open %ld\n", rc), 0;
    char out[512];
    DWORD size = sizeof out;
    rc = RegQueryValueExA(key, Arg(argv[3]).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(key);
    if (rc != 0) return std::printf("query %ld\n", rc), 0;
    std::printf("%lu %s\n", static_cast<unsigned long>(size), Hex(out, static_cast<int>(size)).c_str());
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "keys") == 0) {
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%d", i);
      char out[512];
      const DWORD n = GetPrivateProfileStringA(argv[3], key, "", out, sizeof out, argv[2]);
      std::printf("%d %s\n", i, Hex(out, static_cast<int>(n)).c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "usage: probe table DIR | profile FILE SECTION KEY | keys FILE SECTION N | registry KEY VALUE\n");
  return 2;
}
