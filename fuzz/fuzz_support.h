// What the fuzz targets share: a private scratch directory for the files that
// the stages open by path, and a way to stop on a broken promise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/testing/test.h"

namespace fuzz {

// A directory of this process's own, removed at exit. Never destroyed, so
// that it is still there when the exit handler runs.
inline const std::string& ScratchDir() {
  static const std::string* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/lumeno-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return new std::string(templ + "/");
  }();
  static const bool removeAtExit = [] {
    std::atexit([] { testkit::RemoveTree(*dir); });
    return true;
  }();
  (void)removeAtExit;
  return *dir;
}

inline std::string ScratchPath(const char* name) { return ScratchDir() + name; }

// The fuzzer's bytes as the whole of a file (readers: testkit::ReadFile).
inline void WriteBytes(const std::string& path, const void* data, std::size_t size) {
  testkit::WriteFile(path, std::string(static_cast<const char*>(data), size), 0600);
}

// A property that must hold for every input: the finding is reported as a crash.
#define FUZZ_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #cond);    \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

}  // namespace fuzz
