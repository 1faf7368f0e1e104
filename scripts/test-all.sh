#!/usr/bin/env bash
# Builds and runs every test: the Release build (with the Windows build under
# Wine where the cross compiler is installed), the fuzz targets briefly, and
# the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and once more with the optional packages hidden (scripts/test-absent.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${LUMENO_FUZZ_SECONDS:-10}

cmake --workflow --preset sanitize

if [ -x fuzz/run.sh ] && command -v clang++ >/dev/null; then
  fuzz/run.sh "$FUZZ_SECONDS"
else
  echo "fuzzing skipped: clang++ is not installed"
fi

if [ -x scripts/valgrind_e2e.sh ] && command -v valgrind >/dev/null; then
  scripts/valgrind_e2e.sh
else
  echo "memcheck skipped: valgrind is not installed"
fi

# As on a machine with none of the optional packages: every skip says why.
scripts/test-absent.sh

# Last, so that its summary closes the run.
cmake --workflow --preset release
