#!/usr/bin/env bash
# Builds and runs the suite as on a machine with only g++, CMake and
# GoogleTest: the optional packages (the cross compiler, Wine, the web
# servers, Chromium, curl, lintian) are hidden from this run alone, in a
# mount namespace of its own, so that every skip path runs and must say why.
# The machine itself is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

hidden=(
  x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres wine wine64
  lighttpd apache2 nginx fcgiwrap chromium curl lintian strace
)
# The reasons the suite must give for what is hidden.
reasons=(
  "mingw-w64 cross compiler"
  "lighttpd is not installed"
  "Apache is not installed"
  "nginx is not installed"
  "Chromium is not installed"
  "lintian is not installed"
  "strace is not installed"
)

if [ "${1:-}" != --inside ]; then
  if ! command -v unshare >/dev/null; then
    echo "test-absent skipped: unshare (util-linux) is not installed"
    exit 0
  fi
  if [ "$(id -u)" = 0 ]; then
    namespace=(unshare --mount --propagation private)
  else
    namespace=(unshare --user --map-root-user --mount --propagation private)
  fi
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "test-absent skipped: this machine allows no mount namespace here"
    exit 0
  fi
  exec "${namespace[@]}" "$0" --inside
fi

# Inside: each program, wherever PATH or CMake would find it, becomes a file
# that nothing can run.
for name in "${hidden[@]}"; do
  for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    if [ -e "$dir/$name" ]; then
      mount --bind /dev/null "$(readlink -f "$dir/$name")"
    fi
  done
done

build=build/absent
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release | tee "$build.configure.log"
cmake --build "$build" -j"${LUMENO_JOBS:-$(nproc)}"
(cd "$build" && ctest -j"${LUMENO_JOBS:-$(nproc)}" --output-on-failure)

log="$build/Testing/Temporary/LastTest.log"
status=0
for reason in "${reasons[@]}"; do
  if ! grep -qF "$reason" "$log" "$build.configure.log"; then
    echo "test-absent: no test said \"$reason\""
    status=1
  fi
done
# GoogleTest prints the reason on the line after "Skipped".
if grep -A1 -E ': Skipped$' "$log" | grep -qE '^$'; then
  echo "test-absent: a test was skipped without a reason:"
  grep -B2 -A1 -E ': Skipped$' "$log" | grep -B3 -E '^$' | head -20
  status=1
fi
skipped=$(grep -cE ': Skipped$|^SKIPPED: ' "$log" || true)
echo "test-absent: $skipped tests skipped, each with its reason"
exit $status
