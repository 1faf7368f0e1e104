// lumeno_resinfo <exe>: prints the version block, the dialog templates and
// the icon groups of a program, as Windows itself reads them, one fact a
// line, for the tests to compare.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A walker over a resource's bytes.
struct Reader {
  const BYTE* p;
  const BYTE* end;
  bool ok = true;

  template <typename T>
  T Take() {
    T v{};
    if (end - p < static_cast<std::ptrdiff_t>(sizeof v)) {
      ok = false;
      p = end;
      return v;
    }
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  void AlignTo4(const BYTE* base) {
    while ((p - base) % 4 != 0 && p < end) ++p;
  }
  // A UTF-16 text of the template (ASCII in ours).
  std::string Text() {
    std::string s;
    for (WORD c; (c = Take<WORD>()) != 0 && ok;) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
  }
  // A name or an ordinal: 0 none, 0xFFFF then the ordinal, else a text.
  std::string NameOrOrdinal() {
    const WORD first = Take<WORD>();
    if (first == 0) return "";
    std::string out;
    if (first == 0xFFFF) {
      out = "#";
      out += std::to_string(Take<WORD>());
      return out;
    }
    p -= sizeof(WORD);
    out = "\"";
    out += Text();
    out += '"';
    return out;
  }
};

void PrintVersion(const char* path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) {
    std::printf("version: none (error %lu)\n", ::GetLastError());
    return;
  }
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoA(path, 0, size, block.data())) {
    std::printf("version: unreadable (error %lu)\n", ::GetLastError());
    return;
  }
  void* value = nullptr;
  UINT length = 0;
  if (::VerQueryValueA(block.data(), "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    std::printf("signature 0x%08lx\n", fixed->dwSignature);
    std::printf("file version %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
    std::printf("product version %lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
                fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
                fixed->dwProductVersionLS & 0xFFFF);
    std::printf("file flags mask 0x%lx\n", fixed->dwFileFlagsMask);
    std::printf("file flags 0x%lx\n", fixed->dwFileFlags);
    std::printf("file os 0x%lx\n", fixed->dwFileOS);
    std::printf("file type 0x%lx\n", fixed->dwFileType);
    std::printf("file subtype 0x%lx\n", fixed->dwFileSubtype);
  } else {
    std::printf("fixed part: none\n");
  }
  if (::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length)) {
    const auto* words = static_cast<const WORD*>(value);
    for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2)
      std::printf("translation 0x%04x %u\n", words[i], words[i + 1]);
  } else {
    std::printf("translation: none\n");
  }
  const char* names[] = {"CompanyName",      "FileDescription", "FileVersion",    "InternalName",
                         "OriginalFilename", "ProductName",     "ProductVersion", "LegalCopyright",
                         "Comments"};
  for (const char* name : names) {
    const std::string query = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (::VerQueryValueA(block.data(), query.c_str(), &value, &length))
      std::printf("string %s \"%s\"\n", name, length ? static_cast<const char*>(value) : "");
    else
      std::printf("string %s absent\n", name);
  }
}

void PrintDialog(const BYTE* data, DWORD size, unsigned id) {
  Reader r{data, data + size};
  DWORD style, exStyle;
  const WORD version = reinterpret_cast<const WORD*>(data)[0];
  const WORD signature = size >= 4 ? reinterpret_cast<const WORD*>(data)[1] : 0;
  const bool extended = version == 1 && signature == 0xFFFF;
  if (extended) {
    r.Take<DWORD>();  // version and signature
    r.Take<DWORD>();  // help id
    exStyle = r.Take<DWORD>();
    style = r.Take<DWORD>();
  } else {
    style = r.Take<DWORD>();
    exStyle = r.Take<DWORD>();
  }
  const WORD items = r.Take<WORD>();
  const short x = r.Take<short>(), y = r.Take<short>(), cx = r.Take<short>(), cy = r.Take<short>();
  const std::string menu = r.NameOrOrdinal();
  const std::string cls = r.NameOrOrdinal();
  const std::string caption = r.Text();
  std::printf("dialog %u%s style 0x%08lx exstyle 0x%lx at %d,%d size %d by %d menu '%s' class '%s' caption \"%s\"\n",
              id, extended ? " (extended)" : "", style, exStyle, x, y, cx, cy, menu.c_str(), cls.c_str(),
              caption.c_str());
  if (style & DS_SETFONT) {
    const WORD points = r.Take<WORD>();
    if (extended) {
      r.Take<WORD>();  // weight
      r.Take<WORD>();  // italic, charset
    }
    std::printf("dialog %u font %u \"%s\"\n", id, points, r.Text().c_str());
  }
  for (WORD i = 0; i < items && r.ok; ++i) {
    r.AlignTo4(data);
    DWORD itemStyle, itemExStyle, itemId;
    if (extended) {
      r.Take<DWORD>();  // help id
      itemExStyle = r.Take<DWORD>();
      itemStyle = r.Take<DWORD>();
    } else {
      itemStyle = r.Take<DWORD>();
      itemExStyle = r.Take<DWORD>();
    }
    const short ix = r.Take<short>(), iy = r.Take<short>(), icx = r.Take<short>(), icy = r.Take<short>();
    itemId = extended ? r.Take<DWORD>() : r.Take<WORD>();
    const std::string itemClass = r.NameOrOrdinal();
    const std::string text = r.NameOrOrdinal();
    const WORD extra = r.Take<WORD>();
    r.p += extra <= r.end - r.p ? extra : r.end - r.p;
    std::printf("control %lu class %s text %s at %d,%d size %d by %d style 0x%08lx exstyle 0x%lx\n", itemId,
                itemClass.c_str(), text.c_str(), ix, iy, icx, icy, itemStyle, itemExStyle);
  }
  if (!r.ok) std::printf("dialog %u: template cut short\n", id);
}

void PrintIconGroup(HMODULE module, const BYTE* data, DWORD size, unsigned id) {
  Reader r{data, data + size};
  r.Take<WORD>();
  const WORD type = r.Take<WORD>();
  const WORD count = r.Take<WORD>();
  std::printf("icon group %u type %u images %u\n", id, type, count);
  for (WORD i = 0; i < count && r.ok; ++i) {
    const BYTE w = r.Take<BYTE>(), h = r.Take<BYTE>(), colours = r.Take<BYTE>();
    r.Take<BYTE>();
    const WORD planes = r.Take<WORD>(), bits = r.Take<WORD>();
    r.Take<DWORD>();
    const WORD imageId = r.Take<WORD>();
    // What the image itself holds, not only what the group says of it.
    std::string inImage = "missing";
    if (HRSRC res = ::FindResourceA(module, MAKEINTRESOURCEA(imageId), MAKEINTRESOURCEA(3))) {
      const auto* header = static_cast<const BITMAPINFOHEADER*>(::LockResource(::LoadResource(module, res)));
      if (header && ::SizeofResource(module, res) >= sizeof(BITMAPINFOHEADER)) {
        inImage = std::to_string(header->biWidth) + "x" + std::to_string(header->biHeight / 2) + " " +
                  std::to_string(header->biBitCount) + " bits";
      }
    }
    std::printf("icon %ux%u colours %u planes %u bits %u image %s\n", w ? w : 256, h ? h : 256, colours, planes, bits,
                inImage.c_str());
  }
}

struct Found {
  std::vector<unsigned> ids;
  std::vector<std::string> names;
};

BOOL CALLBACK Collect(HMODULE, LPCSTR, LPSTR name, LONG_PTR param) {
  auto* found = reinterpret_cast<Found*>(param);
  if (IS_INTRESOURCE(name))
    found->ids.push_back(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(name)));
  else
    found->names.emplace_back(name);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumeno_resinfo <program>\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // one LF a line, as the tests expect
  PrintVersion(argv[1]);
  const HMODULE module = ::LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) {
    std::printf("resources: unreadable (error %lu)\n", ::GetLastError());
    return 0;
  }
  struct Kind {
    const char* label;
    WORD type;
  } kinds[] = {{"dialog", 5}, {"icon group", 14}};
  for (const Kind& kind : kinds) {
    Found found;
    ::EnumResourceNamesA(module, MAKEINTRESOURCEA(kind.type), Collect, reinterpret_cast<LONG_PTR>(&found));
    for (const std::string& name : found.names) std::printf("%s named \"%s\"\n", kind.label, name.c_str());
    for (unsigned id : found.ids) {
      HRSRC res = ::FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(kind.type));
      const auto* data = static_cast<const BYTE*>(::LockResource(::LoadResource(module, res)));
      const DWORD size = ::SizeofResource(module, res);
      if (data == nullptr) continue;
      if (kind.type == 5)
        PrintDialog(data, size, id);
      else
        PrintIconGroup(module, data, size, id);
    }
  }
  ::FreeLibrary(module);
  return 0;
}
