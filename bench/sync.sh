#!/usr/bin/env bash
# The cost of LUMENO_SYNC=1 (every counted hit on the disk before its page
# is sent) as a ratio to the default, on this machine's disk and on tmpfs,
# side by side in one run of the harness: a request on a log of 1,000
# records, the log cut back to them before each run.
#
#   bench/sync.sh
#
# Environment:
#   LUMENO_BENCH_BUILD  build directory (default: build/bench in the repo)
#   LUMENO_BENCH_RUNS   rounds (default 500)
#   LUMENO_BENCH_DISK   a directory on the disk (default: /var/tmp)
#   LUMENO_BENCH_TMPFS  a directory on tmpfs (default: /dev/shm)
#
# Not a test: its figures depend on the machine and its disk.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMENO_BENCH_BUILD:-$root/build/bench}
runs=${LUMENO_BENCH_RUNS:-500}
warmup=$((runs / 20 > 10 ? runs / 20 : 10))
disk=$(mktemp -d "${LUMENO_BENCH_DISK:-/var/tmp}/lumeno-sync-XXXXXX")
tmpfs=$(mktemp -d "${LUMENO_BENCH_TMPFS:-/dev/shm}/lumeno-sync-XXXXXX")
trap 'rm -rf "$disk" "$tmpfs"' EXIT
say() { echo "bench: $*" >&2; }

say "building Release in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMENO_TESTS=OFF >"$disk/cmake.log" 2>&1 ||
  { cat "$disk/cmake.log" >&2; exit 1; }
cmake --build "$build" --target lumeno >"$disk/build.log" 2>&1 || { cat "$disk/build.log" >&2; exit 1; }
"${CXX:-c++}" -std=c++20 -O2 -Wall -Wextra -Werror -Wshadow -o "$disk/harness" "$root/bench/harness.cc"

# The same site in both places: a registry, a template, a log, a data file.
lay_out() {
  local at=$1
  mkdir -p "$at/htdocs/counter" "$at/out"
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"ServerRoot"="%s/"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"/"="htdocs/"\r\n' \
    "$at" >"$at/registry.reg"
  printf '<html><body><p>Changed ^</p><p>You are visitor ~~~~~</p></body></html>\r\n' >"$at/htdocs/counter/pagcnt.html"
  awk 'BEGIN { for (i = 1; i <= 1000; ++i) printf "%d client-%d.example.net 12/24/26 10:%02d:%02d\r\n", i, i % 250, i % 60, i % 60 }' \
    >"$at/htdocs/counter/access.dat"
  printf '[CGI]\r\nRequest Method=GET\r\nExecutable Path=/counter/lumeno.exe\r\nServer Name=www.example.org\r\nRemote Host=client-23.example.net\r\n\r\n[System]\r\nOutput File=%s/out/page.html\r\n' \
    "$at" >"$at/request.ini"
  cp "$build/app/lumeno" "$at/lumeno"
}
lay_out "$disk"
lay_out "$tmpfs"
size=$(stat -c %s "$disk/htdocs/counter/access.dat")

# Each command through env(1), so that both settings pay for it alike.
case_of() {  # name dir sync
  echo -- "name=$1" "reset=$2/htdocs/counter/access.dat:$size" "remove=$2/out/page.html" \
    /usr/bin/env "LUMENO_REGISTRY=$2/registry.reg" "LUMENO_SYNC=$3" "$2/lumeno" "$2/request.ini"
}
for at in "$disk" "$tmpfs"; do
  LUMENO_REGISTRY=$at/registry.reg LUMENO_SYNC=1 "$at/lumeno" "$at/request.ini"
  grep -q 'You are visitor' "$at/out/page.html" || { say "no page in $at"; exit 1; }
done

say "$runs rounds: disk ($(df -PT "$disk" | awk 'NR == 2 { print $2 }')) and tmpfs, default and LUMENO_SYNC=1"
# shellcheck disable=SC2046
"$disk/harness" "$runs" "$warmup" $(case_of disk "$disk" 0) $(case_of disk-sync "$disk" 1) \
  $(case_of tmpfs "$tmpfs" 0) $(case_of tmpfs-sync "$tmpfs" 1) >"$disk/t.tsv"

median() { awk -F'\t' -v l="$1" '$1 == l { print $2 }' "$disk/t.tsv"; }
echo
echo "| File system | default | LUMENO_SYNC=1 | ratio |"
echo "|---|---|---|---|"
for fs in disk tmpfs; do
  awk -v fs="$fs" -v a="$(median "$fs")" -v b="$(median "$fs-sync")" \
    'BEGIN { printf "| %s | %.0f µs | %.0f µs | %.2f |\n", fs, a, b, b / a }'
done
