#!/usr/bin/env bash
# Lumeno's benchmarks. Builds the plain Release configuration in its own
# directory, lays out a site in a temporary directory and prints a Markdown
# table. Every time is the median over whole-process runs; every ratio is
# taken between commands run in turns within one run of the harness.
#
#   bench/run.sh
#
# Environment:
#   LUMENO_BENCH_BUILD  build directory (default: build/bench in the repo)
#   LUMENO_BENCH_RUNS   rounds for the short requests (default 2000; the
#                       10 MB template gets a tenth of them, 50 at least)
#   LUMENO_BENCH_LOG    "real" or "sparse" for the 1 GB log (default: real
#                       when the temporary directory has 4 GB free)
#   LUMENO_BENCH_KEEP=1 keep the temporary directory (traces, raw figures)
#   LUMENO_BENCH_ONLY=requests  rows 1 to 4 only: no web server, report or
#                       farm (a minute instead of several)
#
# Not a test: it is slow, and its figures depend on the machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMENO_BENCH_BUILD:-$root/build/bench}
runs=${LUMENO_BENCH_RUNS:-2000}
large_runs=$((runs / 10 > 50 ? runs / 10 : 50))
warmup=$((runs / 20 > 10 ? runs / 20 : 10))
work=$(mktemp -d /tmp/lumeno-bench-XXXXXX)
lighttpd_pid=
cleanup() {
  if [ -n "$lighttpd_pid" ]; then kill "$lighttpd_pid" 2>/dev/null || true; fi
  if [ "${LUMENO_BENCH_KEEP:-0}" = 1 ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

say() { echo "bench: $*" >&2; }

# --- Build ------------------------------------------------------------------
say "building Release in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMENO_TESTS=OFF >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }
targets=(lumeno)
if cmake --build "$build" --target help 2>/dev/null | grep -q '^lumeno-cgi:'; then targets+=(lumeno-cgi); fi
cmake --build "$build" --target "${targets[@]}" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
cgi=
if [[ " ${targets[*]} " == *" lumeno-cgi "* ]]; then cgi=$(find "$build/tools" -maxdepth 2 -type f -name lumeno-cgi -perm -u+x | head -n1); fi

tools=$build/bench-tools
mkdir -p "$tools"
cc=${CC:-cc}
cxx=${CXX:-c++}
"$cc" -static -O2 -o "$tools/floor" "$root/bench/floor.c"
"$cc" -static -O2 -Wall -Wextra -Werror -o "$tools/syscall_floor" "$root/bench/syscall_floor.c"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -Wshadow -o "$tools/harness" "$root/bench/harness.cc"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -Wshadow -pthread -o "$tools/load" "$root/bench/load.cc"
harness=$tools/harness
# The programs run from copies made the same way. How a file was written
# shows in the cost of starting it: one written in large pieces (cp) sits in
# the page cache in large folios and starts some 10 % faster here than one
# written 4 KiB at a time, which is how the linker leaves it.
bin=$work/bin
mkdir -p "$bin"
cp "$tools/floor" "$tools/syscall_floor" "$build/app/lumeno" "$bin/"
floor=$bin/floor
syscall_floor=$bin/syscall_floor
lumeno=$bin/lumeno

# --- The site -----------------------------------------------------------------
# One server root; each case is its own directory under the site's URL
# prefix, chosen by the data file's Executable Path. The registry holds
# more than the program reads, as a server's does, and the host name is
# found among several.
site=$work/site/
docs=$site/htdocs/example
mkdir -p "$work/out"
for d in counter empty biglog small large; do mkdir -p "$docs/$d"; done
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n'
  printf '"ServerRoot"="%s"\r\n"Port"=dword:00000050\r\n"LogDir"="%slogs/"\r\n' "$site" "$site"
  printf '"MaxConnections"=dword:00000100\r\n"ServerAdmin"="webmaster@example.org"\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n'
  printf '"/"="htdocs/"\r\n"/icons/"="icons/"\r\n"/manual/"="manual/"\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\MultiHome\\HostName]\r\n'
  printf '"intranet"="intranet.example.org"\r\n"shop"="shop.example.org"\r\n"main"="www.example.org"\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\MultiHome\\URLPrefix]\r\n'
  printf '"intranet"="/intranet"\r\n"shop"="/shop"\r\n"main"="/example"\r\n'
} >"$site/registry.reg"
export LUMENO_REGISTRY=$site/registry.reg

# A data file as a server writes it, for the case in directory $1.
data_file() {
  local name=$1 path=$work/$1.ini
  {
    printf '[CGI]\r\nRequest Protocol=HTTP/1.0\r\nRequest Method=GET\r\nExecutable Path=/%s/lumeno.exe\r\n' "$name"
    printf 'Document Root=%shtdocs\\\r\nServer Software=WebServer/1.0\r\nServer Name=www.example.org\r\n' "$site"
    printf 'Server Port=80\r\nServer Admin=webmaster@example.org\r\nCGI Version=CGI/1.2 (Win)\r\n'
    printf 'Remote Address=198.51.100.23\r\nRemote Host=client-23.example.net\r\nReferer=http://www.example.org/\r\n'
    printf 'User Agent=Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)\r\n\r\n'
    printf '[Accept]\r\n*/*=Yes\r\nimage/gif=Yes\r\nimage/jpeg=Yes\r\n\r\n'
    printf '[System]\r\nGMT Offset=3600\r\nDebug Mode=No\r\nOutput File=%s/out/%s.html\r\n' "$work" "$name"
    printf 'Content File=%s/out/%s.inp\r\n\r\n' "$work" "$name"
    printf '[Extra Headers]\r\nAccept-Language=en\r\nConnection=Keep-Alive\r\nHost=www.example.org\r\n'
  } >"$path"
  echo "$path"
}

# The log's earlier records, as the program writes them.
records() {
  local first=$1 count=$2
  awk -v first="$first" -v count="$count" 'BEGIN {
    for (i = 0; i < count; ++i)
      printf "%d client-%d.example.net %02d/%02d/02 %02d:%02d:%02d\r\n", first + i, i % 250, 1 + i % 12, 1 + i % 28,
             i % 24, i % 60, (i * 7) % 60 }'
}

# Templates: a page of about 1 KB, and one of 10 MiB whose markers stand at
# its very end, so that the whole of it is searched.
small_page() {
  printf '<html><head><title>Welcome</title></head>\r\n<body bgcolor="#ffffff">\r\n'
  printf '<h1>Welcome to www.example.org</h1>\r\n'
  for i in $(seq 1 11); do printf '<p>Paragraph %02d of the page: some text about the site, its news and its links.</p>\r\n' "$i"; done
  printf '<p>Page last changed ^</p>\r\n<p>You are visitor ~~~~~</p>\r\n</body></html>\r\n'
}
small_page >"$docs/small/pagcnt.html"
for d in counter empty biglog; do cp "$docs/small/pagcnt.html" "$docs/$d/pagcnt.html"; done
large_size=$((10 * 1024 * 1024))
tail_text=$'<p>Page last changed ^</p>\r\n<p>You are visitor ~~~~~</p>\r\n</body></html>\r\n'
{
  yes $'<p>Some text of a very long page, repeated to make it large.</p>\r' | head -c $((large_size - ${#tail_text})) ||
    true
  printf '%s' "$tail_text"
} >"$docs/large/pagcnt.html"
small_size=$(stat -c %s "$docs/small/pagcnt.html")
large_size=$(stat -c %s "$docs/large/pagcnt.html")

for d in counter small large; do records 1 1000 >"$docs/$d/access.dat"; done
: >"$docs/empty/access.dat"

# The 1 GiB log: real records throughout when the disk has room, else a
# hole followed by real records (the scan only ever reads the tail).
big=$docs/biglog/access.dat
big_size=$((1024 * 1024 * 1024))
log_kind=${LUMENO_BENCH_LOG:-}
if [ -z "$log_kind" ]; then
  free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  if [ "$free_kb" -ge $((4 * 1024 * 1024)) ]; then log_kind=real; else log_kind=sparse; fi
fi
records 1 1000 >"$work/tail.dat"
tail_size=$(stat -c %s "$work/tail.dat")
say "writing the 1 GiB log ($log_kind)"
if [ "$log_kind" = real ]; then
  { yes $'999999 client-0.example.net 01/01/02 00:00:00\r' | head -c $((big_size - tail_size)) || true; } >"$big"
else
  truncate -s $((big_size - tail_size - 2)) "$big"
  printf '\r\n' >>"$big"
fi
cat "$work/tail.dat" >>"$big"

for d in counter empty biglog small large; do data_file "$d" >/dev/null; done
size_of() { stat -c %s "$docs/$1/access.dat"; }

# Every request must have served its page before anything is timed.
for d in counter empty biglog small large; do
  "$lumeno" "$work/$d.ini"
  grep -q 'Current visitor:client-23.example.net' "$work/out/$d.html" || { say "no page for $d"; exit 1; }
done
for d in counter small large biglog; do
  if [ "$d" = biglog ]; then truncate -s "$big_size" "$big"; else records 1 1000 >"$docs/$d/access.dat"; fi
done
: >"$docs/empty/access.dat"

col() { awk -F'\t' -v label="$1" -v col="$2" '$1 == label { print $col }' "$3"; }
us() { awk -v v="$1" 'BEGIN { printf "%.0f µs", v }'; }

# --- 1. A full request against the floor ---------------------------------------
say "1. full request against the floor ($runs rounds)"
"$harness" "$runs" "$warmup" \
  -- name=floor "$floor" \
  -- name=request "reset=$docs/counter/access.dat:$(size_of counter)" "remove=$work/out/counter.html" \
  "$lumeno" "$work/counter.ini" \
  -- name=syscalls "reset=$docs/counter/access.dat:$(size_of counter)" "remove=$work/out/syscalls.html" \
  "$syscall_floor" "$work/counter.ini" "$LUMENO_REGISTRY" "$work/out/syscalls.html" "$docs/counter/access.dat" \
  "$docs/counter/pagcnt.html" >"$work/t1.tsv"

# --- 2. Empty log against a 1 GiB log ---------------------------------------------
say "2. empty log against a 1 GiB log ($runs rounds)"
"$harness" "$runs" "$warmup" \
  -- name=empty "empty=$docs/empty/access.dat" "remove=$work/out/empty.html" "$lumeno" "$work/empty.ini" \
  -- name=big "reset=$big:$big_size" "remove=$work/out/biglog.html" "$lumeno" "$work/biglog.ini" >"$work/t2.tsv"

# --- 3. A 1 KB template against a 10 MiB one ------------------------------------
say "3. 1 KB template against 10 MiB ($large_runs rounds)"
"$harness" "$large_runs" 5 \
  -- name=small "reset=$docs/small/access.dat:$(size_of small)" "remove=$work/out/small.html" \
  "$lumeno" "$work/small.ini" \
  -- name=large "reset=$docs/large/access.dat:$(size_of large)" "remove=$work/out/large.html" \
  "$lumeno" "$work/large.ini" >"$work/t3.tsv"
# Each case's output file is removed first, as a server removes the one it
# has sent.
fresh() { rm -f "$work/out/$1.html"; }
peak() { for _ in 1 2 3 4 5; do fresh "$1"; "$harness" peak "${@:2}"; done | sort -n | sed -n 3p; }
peak_floor=$(peak none "$floor")
peak_request=$(peak counter "$lumeno" "$work/counter.ini")
peak_small=$(peak small "$lumeno" "$work/small.ini")
peak_large=$(peak large "$lumeno" "$work/large.ini")

# --- 4. System calls per request -----------------------------------------------
# Counted from the full trace: strace -c leaves out exit_group, the one call
# that never returns, and a whole request makes it too.
say "4. system calls"
count_calls() { awk '{ sub(/^[0-9]+ +/, ""); if (match($0, /^[a-z_0-9]+\(/)) print substr($0, 1, RLENGTH - 1) }' "$1"; }
fresh counter
strace -f -o "$work/strace.txt" "$lumeno" "$work/counter.ini"
syscalls=$(count_calls "$work/strace.txt" | wc -l)
syscall_list=$(count_calls "$work/strace.txt" | sort | uniq -c | sort -k1,1rn -k2 |
  awk '{ printf "%s%s %d", sep, $2, $1; sep = ", " }')
strace -f -o "$work/strace-floor.txt" "$floor"
syscalls_floor=$(count_calls "$work/strace-floor.txt" | wc -l)

# --- 5. Through a web server ------------------------------------------------------
# lighttpd on the loopback interface with the shipped example configuration:
# each request runs the bridge, which runs the counter. Eight counter pages,
# one per client, and one page that all eight share; and beside them a
# static file of the size of the counter's page.
web_rows=
web_note=
web_runs=${LUMENO_BENCH_WEB_REQUESTS:-3000}
web_seconds=${LUMENO_BENCH_WEB_SECONDS:-10}
example=$root/tools/examples/lighttpd/90-lumeno.conf.in
only=${LUMENO_BENCH_ONLY:-}
if [ "$only" = requests ]; then
  web_note="5. not measured: LUMENO_BENCH_ONLY=requests."
elif [ -z "$cgi" ]; then
  web_note="5. pending: this tree builds no lumeno-cgi yet."
elif ! command -v lighttpd >/dev/null || [ ! -e /usr/lib/lighttpd/mod_cgi.so ] || [ ! -e "$example" ]; then
  web_note="5. not measured: lighttpd with mod_cgi, or the example configuration, is missing."
else
  say "5. through lighttpd and lumeno-cgi (at most $web_runs requests or $web_seconds s a figure)"
  mkdir -p "$work/tmp" "$work/lighttpd"
  cp "$cgi" "$bin/lumeno-cgi"
  web=$site/htdocs/web
  for page in 0 1 2 3 4 5 6 7 shared; do
    mkdir -p "$web/$page"
    : >"$web/$page/lumeno.cgi"
    cp "$docs/small/pagcnt.html" "$web/$page/pagcnt.html"
    records 1 1000 >"$web/$page/access.dat"
  done
  # The example's breakage log is the system's; this server keeps its own.
  sed -e "s|@LUMENO_CGI_PATH@|$bin/lumeno-cgi|" -e "s|/var/log/lighttpd/breakage.log|$work/lighttpd/breakage.log|" \
    "$example" >"$work/lighttpd/90-lumeno.conf"
  port=$("$tools/load" free-port)
  cat >"$work/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$site/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd/error.log"
server.max-connections = 256
mimetype.assign = ( ".html" => "text/html" )
server.modules = ( "mod_setenv" )
include "$work/lighttpd/90-lumeno.conf"
setenv.add-environment = ( "LUMENO_REGISTRY" => "$LUMENO_REGISTRY", "TMPDIR" => "$work/tmp" )
CONF
  lighttpd -D -f "$work/lighttpd/lighttpd.conf" >"$work/lighttpd/out.log" 2>&1 &
  lighttpd_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  page=$(curl -s "http://127.0.0.1:$port/web/shared/lumeno.cgi")
  if [[ "$page" != *"Current visitor:"* ]]; then
    say "no counter page through lighttpd:"
    cat "$work/lighttpd/error.log" >&2
    exit 1
  fi
  # The static file: the counter's page, as many bytes.
  printf '%s' "$page" >"$web/static.html"
  page_size=$(stat -c %s "$web/static.html")
  records 1 1000 >"$web/shared/access.dat"
  load() { "$tools/load" "$port" "$1" "$2" "$(($3 * $2))" "$web_seconds"; }
  rate() { cut -f5 <<<"$1"; }
  for clients in 1 8; do
    counter=$(load '/web/{}/lumeno.cgi' "$clients" "$web_runs")
    static=$(load /web/static.html "$clients" "$web_runs")
    ratio=$(awk -v a="$(rate "$counter")" -v b="$(rate "$static")" 'BEGIN { printf "%.3f", a / b }')
    web_rows+="| 5 | Through lighttpd, $clients client(s), a page each: counter / static file of $page_size bytes | $(rate "$counter") / $(rate "$static") requests/s | $ratio × static | |"$'\n'
  done
  shared=$(load /web/shared/lumeno.cgi 8 "$web_runs")
  served=$(cut -f2 <<<"$shared")
  counted=$(($(wc -l <"$web/shared/access.dat") - 1000))
  web_rows+="| 5 | Through lighttpd, 8 clients on one page: responses, of which counted | $(rate "$shared") requests/s, $counted of $served counted | | |"$'\n'
  kill "$lighttpd_pid"
  wait "$lighttpd_pid" 2>/dev/null || true
  lighttpd_pid=
fi

# --- The table ------------------------------------------------------------------
t1_floor=$(col floor 2 "$work/t1.tsv")
t1_req=$(col request 2 "$work/t1.tsv")
t1_ratio=$(col request 5 "$work/t1.tsv")
t1_sys=$(col syscalls 2 "$work/t1.tsv")
t1_sys_ratio=$(col syscalls 5 "$work/t1.tsv")
t2_empty=$(col empty 2 "$work/t2.tsv")
t2_big=$(col big 2 "$work/t2.tsv")
t2_ratio=$(col big 5 "$work/t2.tsv")
t3_small=$(col small 2 "$work/t3.tsv")
t3_large=$(col large 2 "$work/t3.tsv")
t3_ratio=$(col large 5 "$work/t3.tsv")
kib() { awk -v v="$1" 'BEGIN { printf "%d KiB", v }'; }
over() { awk -v p="$1" -v s="$2" 'BEGIN { printf "%d KiB", p - s / 1024 }'; }

cat <<EOF

## Lumeno benchmark

Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n1), $(nproc) CPUs, Linux $(uname -r); $(date -u +%Y-%m-%d).
Rounds: $runs (10 MiB template: $large_runs); 1 GiB log: $log_kind.

| # | Measure | Figure | Ratio | Target |
|---|---|---|---|---|
| 1 | Floor: static program that does nothing | $(us "$t1_floor") | 1 | |
| 1 | Full request (data file, registry, log of 1000 lines, 1 KB template) | $(us "$t1_req") | $t1_ratio × floor | ≤ 1.3 × floor |
| 1 | The same system calls on the same files from C, nothing else | $(us "$t1_sys") | $t1_sys_ratio × floor | |
| 2 | Request, empty log | $(us "$t2_empty") | 1 | |
| 2 | Request, 1 GiB log | $(us "$t2_big") | $t2_ratio × empty log | ≤ 1.05 × empty log |
| 3 | Request, 1 KB template ($small_size bytes): time, peak memory | $(us "$t3_small"), $(kib "$peak_small") | 1 | |
| 3 | Request, 10 MiB template: time, peak memory | $(us "$t3_large"), $(kib "$peak_large") | $t3_ratio × 1 KB template | |
| 3 | Peak memory beyond the template's size (1 KB / 10 MiB) | $(over "$peak_small" "$small_size") / $(over "$peak_large" "$large_size") | | ≤ 2048 KiB |
| 4 | System calls for a whole request, exit_group included (floor: $syscalls_floor) | $syscalls | | ≤ 60 |
| 4 | Peak resident memory, full request (floor: $(kib "$peak_floor")) | $(kib "$peak_request") | | ≤ 2048 KiB + template |
EOF
printf '%s' "$web_rows"
echo
echo "System calls of one request: $syscall_list."
if [ -n "$web_note" ]; then echo; echo "$web_note"; fi
if [ "$only" = requests ]; then exit 0; fi
LUMENO_BENCH_BUILD=$build "$root/bench/concurrency.sh"  # many clients on one page, before and after the wait
# Through lighttpd, Apache and nginx with fcgiwrap: counter, floor CGI, static file.
LUMENO_BENCH_BUILD=$build "$root/bench/servers.sh"
# lumeno-report against awk and the read itself, on a log of its own.
LUMENO_BENCH_BUILD=$build "$root/bench/report.sh"
# The web farm, a section of its own (it needs root and GlusterFS, and says so).
LUMENO_BENCH_BUILD=$build "$root/bench/farm.sh"
