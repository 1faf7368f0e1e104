#include "platform/options.h"

#include <cstdlib>
#include <cstring>

namespace platform {

bool SyncEveryHit() {
  const char* value = std::getenv("LUMENO_SYNC");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace platform
