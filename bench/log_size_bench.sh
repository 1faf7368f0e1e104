#!/usr/bin/env bash
# A request reads only the last line of the hit log, so it should cost the
# same on an empty log as on a huge one. Times requests on both, side by
# side, and prints the ratio.
#
#   bench/log_size_bench.sh [build-dir]
#
# The build dir must hold app/lumeno of a Release build; without one, a
# Release build is made in /tmp/lumeno-log-size-bench-build. Environment:
#   LUMENO_BENCH_LOG_SIZE  size of the big log (default 1G, truncate syntax)
#   LUMENO_BENCH_REAL_LOG  1: write the big log as real records instead of
#                          a sparse file (needs that much free disk)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-/tmp/lumeno-log-size-bench-build}
size=${LUMENO_BENCH_LOG_SIZE:-1G}

command -v hyperfine >/dev/null || { echo "hyperfine is not installed (Debian package hyperfine)" >&2; exit 1; }
if [ ! -x "$build/app/lumeno" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMENO_TESTS=OFF
  cmake --build "$build" --target lumeno
fi
lumeno=$build/app/lumeno

work=$(mktemp -d /tmp/lumeno-log-size-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# One server root; the two counters differ by their URL directory only, so
# both run with the same registry and no shell in between.
cat >"$work/registry.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]
"ServerRoot"="$work/"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]
"/"="htdocs/"
EOF
export LUMENO_REGISTRY=$work/registry.reg

for site in empty big; do
  mkdir -p "$work/htdocs/$site"
  printf '<html><body>^<p>~~~~~</p></body></html>\n' >"$work/htdocs/$site/pagcnt.html"
  printf '[CGI]\r\nExecutable Path=/%s/lumeno.exe\r\nServer Name=www.example.org\r\nRemote Address=198.51.100.23\r\n[System]\r\nOutput File=%s\r\n' \
    "$site" "$work/$site.out" >"$work/$site.ini"
done

: >"$work/htdocs/empty/access.dat"
big=$work/htdocs/big/access.dat
if [ "${LUMENO_BENCH_REAL_LOG:-0}" = 1 ]; then
  bytes=$(numfmt --from=iec "$size")
  # Records of 32 bytes; yes ends on a broken pipe, which pipefail would count.
  head -c "$((bytes / 32 * 32))" < <(yes $'40 192.0.2.5 01/05/02 09:29:59\r') >"$big"
else
  # Sparse, then real records: the scan must meet an LF before the hole.
  truncate -s "$size" "$big"
  printf '\r\n40 192.0.2.5 01/05/02 09:29:59\r\n' >>"$big"
fi
printf '41 192.0.2.7 01/05/02 09:30:12\r\n' >>"$big"
bigLength=$(stat -c %s "$big")

# Each run appends a record; cutting it off again keeps both logs as they
# were, so every run sees the same log.
hyperfine -N --warmup 20 --min-runs 300 \
  --prepare "truncate -s 0 $work/htdocs/empty/access.dat" \
  --prepare "truncate -s $bigLength $big" \
  --export-csv "$work/times.csv" \
  --command-name "empty log" "$lumeno $work/empty.ini" \
  --command-name "log of $size ($bigLength bytes)" "$lumeno $work/big.ini"

# Make sure the requests were counted: a failing request is cheap too.
grep -q ' 1<br>Last accessed by Unknown' "$work/empty.out" &&
  grep -q '42<br>Last accessed by 192.0.2.7' "$work/big.out" ||
  { echo "the requests were not served: no page" >&2; exit 1; }

# Columns: command, mean, stddev, median, ...; the median is the steadier on
# a busy machine.
awk -F, 'NR == 2 { mean = $2; median = $4 } NR == 3 { bigMean = $2; bigMedian = $4 }
  END { printf "big log / empty log: mean %.3f, median %.3f\n", bigMean / mean, bigMedian / median }' "$work/times.csv"
