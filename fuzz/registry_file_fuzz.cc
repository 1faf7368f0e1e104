// The registry file on any bytes: first the parse, then the registry calls
// and the document directory over a registry file holding those bytes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/document_directory.h"
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

namespace {

void CheckParse(std::string_view bytes) {
  const platform::RegistryFile file = platform::ParseRegistryFile(bytes);
  for (const platform::RegistryFileKey& key : file.keys) {
    // Every key found by its own name, and by that name in other letter case.
    const platform::RegistryFileKey* found = platform::FindRegistryKey(file, key.path);
    FUZZ_CHECK(found != nullptr);
    FUZZ_CHECK(platform::FoldRegistryName(found->path) == platform::FoldRegistryName(key.path));
    FUZZ_CHECK(platform::FindRegistryKey(file, platform::FoldRegistryName(key.path)) == found);
    for (const platform::RegistryValue& value : key.values)
      FUZZ_CHECK(platform::FindRegistryValue(key, value.name) != nullptr);
  }
  // The counter's lookup gives what the full parse gives, for every key of
  // it and every value of those.
  const platform::RegistryLookup lookup{std::string(bytes)};
  FUZZ_CHECK(lookup.header_ok() == file.header_ok);
  if (file.header_ok) {
    for (const platform::RegistryFileKey& key : file.keys) {
      FUZZ_CHECK(lookup.KeyExists(key.path));
      const std::vector<platform::RegistryValue> values = lookup.Values(key.path);
      FUZZ_CHECK(values.size() == key.values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        FUZZ_CHECK(values[i].name == key.values[i].name && values[i].type == key.values[i].type &&
                   values[i].data == key.values[i].data);
        platform::RegistryValue found;
        FUZZ_CHECK(lookup.FindValue(key.path, key.values[i].name, found));
        FUZZ_CHECK(found.type == key.values[i].type && found.data == key.values[i].data);
      }
    }
  }
  int last = 0;
  for (int line : file.bad_lines) {
    FUZZ_CHECK(line > last);
    last = line;
  }
}

void CheckLookups() {
  platform::ResetRegistryForTesting();
  // Exactly the 256 bytes that the callers pass.
  const auto out = std::make_unique<char[]>(256);
  std::strcpy(out.get(), "before");
  if (ReadRegistryString("SOFTWARE\\Ostrel\\WebServer\\CurrentVersion", "ServerRoot", out.get()) != 0) {
    FUZZ_CHECK(std::strcmp(out.get(), "before") == 0);  // a failed read leaves the buffer alone
  } else {
    FUZZ_CHECK(strnlen(out.get(), 256) < 256);
  }
  RequestContext context{};
  std::strcpy(context.szServerName, "www.example.org");
  std::strcpy(context.szExecutablePath, "/counter/lumeno.exe");
  const auto docDir = std::make_unique<char[]>(kDocDirSize);
  DocumentDirectoryTrace trace;
  ResolveDocumentDirectory(context, docDir.get(), &trace);
  FUZZ_CHECK(strnlen(docDir.get(), kDocDirSize) < kDocDirSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = [] {
    std::string p = fuzz::ScratchPath("registry.reg");
    ::setenv("LUMENO_REGISTRY", p.c_str(), 1);
    return p;
  }();
  CheckParse(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::WriteBytes(path, data, size);
  CheckLookups();
  return 0;
}
