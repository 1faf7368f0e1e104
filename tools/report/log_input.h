// A hit log's bytes in memory, whole: a plain log mapped as it is on disk, a
// gzip log inflated. The bytes stay valid as long as the LogBytes lives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace report {

class LogBytes {
 public:
  virtual ~LogBytes() = default;
  virtual const char* data() const = 0;
  virtual std::size_t size() const = 0;
};

// Opens the log at path; gzip data (recognised by its first bytes, not by the
// name) is inflated, each member after another. On failure returns null and
// sets error to a message for the administrator.
std::unique_ptr<LogBytes> OpenLog(const std::string& path, std::string& error);

}  // namespace report
