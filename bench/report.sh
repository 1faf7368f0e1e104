#!/usr/bin/env bash
# lumeno-report on a 1 GiB log from the page cache (read with pread in
# blocks, as it reads a live log), side by side with the read alone
# (cat > /dev/null) and with awk computing only the per-day hits of the same
# file. Checks that awk and the report agree on every day, then
# prints a Markdown table of medians and ratios.
#
#   bench/report.sh
#
# Environment:
#   LUMENO_BENCH_BUILD        build directory (default: build/bench in the repo)
#   LUMENO_BENCH_REPORT_SIZE  bytes of the log (default 1073741824)
#   LUMENO_BENCH_REPORT_RUNS  rounds, each command once per round (default 5)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMENO_BENCH_BUILD:-$root/build/bench}
size=${LUMENO_BENCH_REPORT_SIZE:-1073741824}
runs=${LUMENO_BENCH_REPORT_RUNS:-5}
work=$(mktemp -d /tmp/lumeno-report-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
say() { echo "bench: $*" >&2; }

say "building lumeno-report in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMENO_TESTS=OFF >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }
cmake --build "$build" --target lumeno-report >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
report=$build/tools/report/lumeno-report
"${CXX:-c++}" -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/make_log" "$root/bench/make_log.cc"

log=$work/access.dat
say "writing a log of $size bytes"
"$work/make_log" "$size" >"$log"
lines=$(wc -l <"$log")
cat "$log" >/dev/null  # into the page cache

# The same answer first: awk's per-day hits against the report's.
awk '{ d[$3]++ } END { for (k in d) { split(k, p, "/"); y = p[3] < 70 ? 2000 + p[3] : 1900 + p[3];
       printf "%04d-%s-%s,%d\n", y, p[1], p[2], d[k] } }' "$log" | sort >"$work/awk.csv"
# The per-day table ends at the first blank line (the months' table follows it).
"$report" --csv "$log" | sed '/^$/q' | tail -n +2 | grep . | cut -d, -f1,2 | sort >"$work/report.csv"
cmp -s "$work/awk.csv" "$work/report.csv" || { say "awk and lumeno-report disagree on the per-day hits"; exit 1; }

now() { date +%s%N; }
load=$(cut -d' ' -f1-3 /proc/loadavg)
# CPU seconds beside the wall clock: on a machine that others keep busy the
# threads wait for cores, and the work done is what stays comparable.
# bash's times: the second line is the user and system time of the children.
# Called in this shell (a command substitution would be a child of its own).
cpu() { times >"$work/times"; tail -n 1 "$work/times" | awk '{ n = 0; for (i = 1; i <= 2; i++) {
                                   split($i, p, "m"); n += p[1] * 60 + p[2] } printf "%d", n * 1e6 }'; }
declare -A times cpus
commands=(read awk report report1)
run() {
  case $1 in
    read) cat "$log" >/dev/null ;;
    awk) awk '{ d[$3]++ } END { for (k in d) print k, d[k] }' "$log" >/dev/null ;;
    report) "$report" --json "$log" >/dev/null ;;
    report1) "$report" --json --threads 1 "$log" >/dev/null ;;
  esac
}
for ((i = 0; i < runs; i++)); do
  for c in "${commands[@]}"; do
    cpu >"$work/c0"
    t0=$(now)
    run "$c"
    times[$c]+="$(( ($(now) - t0) / 1000 )) "
    cpu >"$work/c1"
    cpus[$c]+="$(( $(cat "$work/c1") - $(cat "$work/c0") )) "
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
read_us=$(median "${times[read]}")
awk_us=$(median "${times[awk]}")
report_us=$(median "${times[report]}")
report1_us=$(median "${times[report1]}")
read_cpu=$(median "${cpus[read]}")
awk_cpu=$(median "${cpus[awk]}")
report_cpu=$(median "${cpus[report]}")
report1_cpu=$(median "${cpus[report1]}")
s() { awk -v us="$1" 'BEGIN { printf "%.3f s", us / 1e6 }'; }
x() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
threads=$(nproc); [ "$threads" -gt 16 ] && threads=16

cat <<EOF

### lumeno-report on a 1 GiB log

$(awk -v b="$size" 'BEGIN { printf "%.2f GiB", b / 1073741824 }'), $lines records, from the page cache; $(lscpu | sed -n 's/^Model name: *//p' | head -n1), $(nproc) CPUs; median of $runs rounds, the commands in turns.

Load average at the start: $load.

| Command | Time | CPU time | Ratio (time) |
|---|---|---|---|
| \`cat > /dev/null\` (the read alone) | $(s "$read_us") | $(s "$read_cpu") | 1 |
| \`awk\` ($(readlink -f "$(command -v awk)" | xargs basename)), per-day hits only | $(s "$awk_us") | $(s "$awk_cpu") | $(x "$awk_us" "$read_us") × read |
| \`lumeno-report --json\` ($threads threads), the whole summary | $(s "$report_us") | $(s "$report_cpu") | $(x "$report_us" "$read_us") × read; awk / report = $(x "$awk_us" "$report_us") (target ≥ 10) |
| \`lumeno-report --json --threads 1\` | $(s "$report1_us") | $(s "$report1_cpu") | $(x "$report1_us" "$read_us") × read; awk / report = $(x "$awk_us" "$report1_us") |
EOF
