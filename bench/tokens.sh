#!/usr/bin/env bash
# The bridge's cost with visitor tokens against masked addresses: whole
# requests of lumeno-cgi with the real counter, in turns within one run of
# bench/harness.cc, so that the ratio is fair. A token costs the bridge the
# day's key (an open and a 32-byte read in the state directory) and one
# HMAC-SHA-256; the rest of the request is the same. Also the count as a
# badge (?svg, no counter started) against the page. Target for tokens:
# at most 1.05 x masked.
#
#   bench/tokens.sh [RUNS]     (default 2000)
#
# LUMENO_BENCH_BUILD names a build directory with lumeno and lumeno-cgi
# (default: build/release in the repo). Not a test: its figures depend on
# the machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMENO_BENCH_BUILD:-$root/build/release}
runs=${1:-2000}
warmup=$((runs / 20 > 10 ? runs / 20 : 10))
work=$(mktemp -d /tmp/lumeno-bench-tokens-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target lumeno lumeno-cgi >/dev/null
mkdir -p "$work/bin" "$work/site/counter" "$work/state" "$work/tmp"
chmod 0700 "$work/state"
# Copies made alike: how a file was written shows in the cost of starting it.
cp "$build/app/lumeno" "$build/tools/bridge/lumeno-cgi" "$work/bin/"
"${CXX:-c++}" -std=c++20 -O2 -o "$work/harness" "$root/bench/harness.cc"
printf '<p>~~~~~</p>\n' >"$work/site/counter/pagcnt.html"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"ServerRoot"="%s"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"/"="/"\r\n' \
  "$work/site" >"$work/registry.reg"

export GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET SCRIPT_NAME=/counter/lumeno.cgi
export SERVER_NAME=www.example.org SERVER_PORT=80 REMOTE_ADDR=198.51.100.7
export HTTP_USER_AGENT="Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0"
export TMPDIR=$work/tmp LUMENO_REGISTRY=$work/registry.reg LUMENO_STATE_DIR=$work/state TZ=UTC
unset QUERY_STRING CONTENT_LENGTH REMOTE_HOST LUMENO_PROGRAM LUMENO_CGI_CRAWLERS
# The log is put back to one record before each run, so that every run
# reads and appends the same.
printf '1 198.51.100.0 12/25/26 10:00:00\r\n' >"$work/site/counter/access.dat"
size=$(stat -c %s "$work/site/counter/access.dat")
log="reset=$work/site/counter/access.dat:$size"
cgi=$work/bin/lumeno-cgi
"$work/harness" "$runs" "$warmup" \
  -- name=masked "$log" /usr/bin/env LUMENO_CGI_ADDRESSES=masked "$cgi" \
  -- name=token "$log" /usr/bin/env LUMENO_CGI_ADDRESSES=token "$cgi" \
  -- name=svg "$log" /usr/bin/env LUMENO_CGI_ADDRESSES=token QUERY_STRING=svg "$cgi" >"$work/t.tsv"

echo "| request | median | ratio to masked |"
echo "|---|---|---|"
awk -F'\t' 'NR > 1 { printf "| %s | %.0f µs | %.3f x |\n", $1, $2, $5 }' "$work/t.tsv"
