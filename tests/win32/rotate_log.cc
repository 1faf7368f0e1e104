// lumeno_rotate_log LOG PART COPY: rotates LOG through the hit log's own
// operation, the copy written as PART and named COPY. Prints the step
// ("rotated", "empty", "one line", "finished") and the bytes carried over,
// or "failed CAUSE OSERROR".
#include <cstdio>
#include <string>

#include "hitlog/hit_log.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: lumeno_rotate_log LOG PART COPY\n");
    return 2;
  }
  try {
    const RotationResult r = RotateHitLog(
        argv[1], argv[2], [&] { return std::string(argv[3]); }, false);
    static const char* const kSteps[] = {"rotated", "empty", "one line", "finished"};
    std::printf("%s %zu\n", kSteps[static_cast<int>(r.step)], r.carried.size());
  } catch (const CFileException& e) {
    std::printf("failed %d %ld\n", static_cast<int>(e.m_cause), e.m_lOsError);
  }
  return 0;
}
