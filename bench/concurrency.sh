#!/usr/bin/env bash
# Many clients at once on one counter page, before and after the open
# learned to wait for a file that another request holds. Builds both trees
# (the one before from git, into a temporary directory), then measures them
# side by side, round by round in turns: requests started directly by a
# harness (bench/clients.cc) and requests through lighttpd with the shipped
# example configuration (bench/load.cc), at 1, 4 and 16 clients; and the
# cost of one request alone, and of one whose template is missing, with
# bench/harness.cc. Prints a Markdown table.
#
#   bench/concurrency.sh
#
# Environment:
#   LUMENO_BENCH_BUILD   build directory of this tree (default: build/bench)
#   LUMENO_BENCH_BEFORE  the commit to compare with (default: the parent of
#                        the commit that added framework/busy_wait.h)
#   LUMENO_BENCH_ROUNDS  rounds of each concurrent figure (default 3)
#   LUMENO_BENCH_RUNS    rounds of the single requests (default 2000)
#   LUMENO_BENCH_KEEP=1  keep the temporary directory
#
# Not a test: it is slow, and its figures depend on the machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMENO_BENCH_BUILD:-$root/build/bench}
rounds=${LUMENO_BENCH_ROUNDS:-3}
runs=${LUMENO_BENCH_RUNS:-2000}
before=${LUMENO_BENCH_BEFORE:-}
if [ -z "$before" ]; then
  added=$(git -C "$root" log --format=%H --diff-filter=A -n1 -- framework/busy_wait.h)
  [ -n "$added" ] || { echo "concurrency: no commit adds framework/busy_wait.h; set LUMENO_BENCH_BEFORE" >&2; exit 1; }
  before=$(git -C "$root" rev-parse "$added^")
fi
work=$(mktemp -d /tmp/lumeno-concurrency-XXXXXX)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "${LUMENO_BENCH_KEEP:-0}" = 1 ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
say() { echo "concurrency: $*" >&2; }

# --- Builds -------------------------------------------------------------------
build_tree() {  # source directory, build directory
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMENO_TESTS=OFF >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; exit 1; }
  cmake --build "$2" -j8 --target lumeno lumeno-cgi >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
}
say "building $(git -C "$root" rev-parse --short "$before") (before) and this tree (after)"
mkdir -p "$work/src-before"
git -C "$root" archive "$before" | tar -x -C "$work/src-before"
build_tree "$work/src-before" "$work/build-before"
build_tree "$root" "$build"
tools=$work/tools
mkdir -p "$tools"
cxx=${CXX:-c++}
for t in harness clients; do "$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -Wshadow -o "$tools/$t" "$root/bench/$t.cc"; done
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -Wshadow -pthread -o "$tools/load" "$root/bench/load.cc"
# The programs run from copies made the same way (see bench/run.sh).
for b in before after; do mkdir -p "$work/bin-$b"; done
for p in lumeno lumeno-cgi; do
  cp "$(find "$work/build-before" -type f -name "$p" -perm -u+x | head -n1)" "$work/bin-before/"
  cp "$(find "$build" -type f -name "$p" -perm -u+x | head -n1)" "$work/bin-after/"
done

# --- The site -------------------------------------------------------------------
site=$work/site
docs=$site/htdocs
mkdir -p "$work/out" "$work/data" "$work/tmp"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"ServerRoot"="%s/"\r\n\r\n' "$site"
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"/"="htdocs/"\r\n'
} >"$work/registry.reg"
export LUMENO_REGISTRY=$work/registry.reg
mark=$'</body></html>\r\n'
page() {
  printf '<html><head><title>Welcome</title></head>\r\n<body>\r\n<h1>Welcome</h1>\r\n'
  for i in $(seq 1 11); do printf '<p>Paragraph %02d of the page: some text about the site and its news.</p>\r\n' "$i"; done
  printf '<p>Page last changed ^</p>\r\n<p>You are visitor ~~~~~</p>\r\n%s' "$mark"
}
records() { awk -v n="$1" 'BEGIN { for (i = 1; i <= n; ++i) printf "%d client-%d.example.net 01/05/02 09:30:12\r\n", i, i % 250 }'; }
# A directory per build and use: direct requests, requests through the web
# server, the single request, and one without a template.
for b in before after; do
  for d in direct web solo missing; do
    mkdir -p "$docs/$d-$b"
    records 1000 >"$docs/$d-$b/access.dat"
    [ "$d" = missing ] || page >"$docs/$d-$b/pagcnt.html"
  done
  : >"$docs/web-$b/lumeno.cgi"
done
data_file() {  # directory, client
  printf '[CGI]\r\nRequest Method=GET\r\nExecutable Path=/%s/lumeno.exe\r\nServer Name=www.example.org\r\n' "$1"
  printf 'Remote Address=198.51.100.%d\r\nRemote Host=client-%d.example.net\r\n' "$2" "$2"
  printf '[System]\r\nGMT Offset=0\r\nOutput File=%s/out/%s-%d.html\r\n' "$work" "$1" "$2"
}
for b in before after; do
  for c in $(seq 0 15); do data_file "direct-$b" "$c" >"$work/data/direct-$b-$c.ini"; done
  data_file "solo-$b" 0 >"$work/data/solo-$b.ini"
  data_file "missing-$b" 0 >"$work/data/missing-$b.ini"
done
lines() { wc -l <"$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Every build must serve its page before anything is measured.
for b in before after; do
  "$work/bin-$b/lumeno" "$work/data/solo-$b.ini"
  grep -q 'Current visitor:client-0.example.net' "$work/out/solo-$b-0.html" || { say "no page from $b"; exit 1; }
done

# --- Direct: clients started by the harness ---------------------------------------
declare -A per_client=([1]=400 [4]=150 [16]=50)
rows=
row() {  # mode clients build file-of-rounds requests counted
  local f=$3
  rows+="| $1 | $2 | $4 | $(cut -f1 "$f" | median) | $(cut -f2 "$f" | median) | $(cut -f3 "$f" | median) | $6 of $5 | $(awk -F'\t' '{ s += $4 } END { print s }' "$f") of $5 |"$'\n'
}
for clients in 1 4 16; do
  say "direct, $clients client(s) at once, $rounds rounds"
  declare -A counted=([before]=0 [after]=0) total=([before]=0 [after]=0)
  for b in before after; do : >"$work/direct-$b-$clients.tsv"; done
  for round in $(seq 1 "$rounds"); do
    order="before after"
    [ $((round % 2)) = 0 ] && order="after before"
    for b in $order; do
      log=$docs/direct-$b/access.dat
      records 1000 >"$log"
      files=()
      for c in $(seq 0 $((clients - 1))); do files+=("$work/data/direct-$b-$c.ini"); done
      out=$("$tools/clients" "$clients" "${per_client[$clients]}" "$mark" "$work/bin-$b/lumeno" "${files[@]}")
      # requests/s, median ms, p99 ms, whole pages
      printf '%s\t%s\t%s\t%s\n' "$(cut -f4 <<<"$out")" "$(cut -f5 <<<"$out")" "$(cut -f6 <<<"$out")" \
        "$(cut -f7 <<<"$out")" >>"$work/direct-$b-$clients.tsv"
      counted[$b]=$((counted[$b] + $(lines "$log") - 1000))
      total[$b]=$((total[$b] + $(cut -f2 <<<"$out")))
    done
  done
  for b in before after; do row direct "$clients" "$work/direct-$b-$clients.tsv" "$b" "${total[$b]}" "${counted[$b]}"; done
done

# --- Through lighttpd -------------------------------------------------------------
example=$root/tools/examples/lighttpd/90-lumeno.conf.in
web_note=
if ! command -v lighttpd >/dev/null || [ ! -e /usr/lib/lighttpd/mod_cgi.so ] || [ ! -e "$example" ]; then
  web_note="Through lighttpd: not measured, lighttpd with mod_cgi or the example configuration is missing."
else
  declare -A port
  for b in before after; do
    conf=$work/lighttpd-$b
    mkdir -p "$conf"
    sed -e "s|@LUMENO_CGI_PATH@|$work/bin-$b/lumeno-cgi|" -e "s|/var/log/lighttpd/breakage.log|$conf/breakage.log|" \
      "$example" >"$conf/90-lumeno.conf"
    port[$b]=$("$tools/load" free-port)
    cat >"$conf/lighttpd.conf" <<CONF
server.document-root = "$docs"
server.bind = "127.0.0.1"
server.port = ${port[$b]}
server.errorlog = "$conf/error.log"
server.max-connections = 256
mimetype.assign = ( ".html" => "text/html" )
server.modules = ( "mod_setenv" )
include "$conf/90-lumeno.conf"
setenv.add-environment = ( "LUMENO_REGISTRY" => "$LUMENO_REGISTRY", "TMPDIR" => "$work/tmp" )
CONF
    lighttpd -D -f "$conf/lighttpd.conf" >"$conf/out.log" 2>&1 &
    servers+=($!)
    for _ in $(seq 1 100); do
      curl -s -o /dev/null "http://127.0.0.1:${port[$b]}/" && break
      sleep 0.1
    done
    if [[ "$(curl -s "http://127.0.0.1:${port[$b]}/web-$b/lumeno.cgi")" != *"Current visitor:"* ]]; then
      say "no counter page through lighttpd ($b):"
      cat "$conf/error.log" "$conf/breakage.log" >&2 2>/dev/null || true
      exit 1
    fi
  done
  declare -A web_requests=([1]=300 [4]=600 [16]=1200)
  for clients in 1 4 16; do
    say "through lighttpd, $clients client(s) at once, $rounds rounds"
    declare -A counted=([before]=0 [after]=0) total=([before]=0 [after]=0)
    for b in before after; do : >"$work/web-$b-$clients.tsv"; done
    for round in $(seq 1 "$rounds"); do
      order="before after"
      [ $((round % 2)) = 0 ] && order="after before"
      for b in $order; do
        log=$docs/web-$b/access.dat
        records 1000 >"$log"
        out=$("$tools/load" "${port[$b]}" "/web-$b/lumeno.cgi" "$clients" "${web_requests[$clients]}" 60 || true)
        # A refused request is answered 502: only the 200s are whole pages.
        printf '%s\t%s\t%s\t%s\n' "$(cut -f5 <<<"$out")" "$(cut -f7 <<<"$out")" "$(cut -f8 <<<"$out")" \
          "$(cut -f2 <<<"$out")" >>"$work/web-$b-$clients.tsv"
        counted[$b]=$((counted[$b] + $(lines "$log") - 1000))
        total[$b]=$((total[$b] + $(cut -f2 <<<"$out") + $(cut -f3 <<<"$out")))
      done
    done
    for b in before after; do row lighttpd "$clients" "$work/web-$b-$clients.tsv" "$b" "${total[$b]}" "${counted[$b]}"; done
  done
fi

# --- One request alone, and one whose template is missing --------------------------
say "single requests, $runs rounds"
warmup=$((runs / 20 > 10 ? runs / 20 : 10))
"$tools/harness" "$runs" "$warmup" \
  -- name=before "reset=$docs/solo-before/access.dat:$(stat -c %s "$docs/solo-before/access.dat")" \
  "remove=$work/out/solo-before-0.html" "$work/bin-before/lumeno" "$work/data/solo-before.ini" \
  -- name=after "reset=$docs/solo-after/access.dat:$(stat -c %s "$docs/solo-after/access.dat")" \
  "remove=$work/out/solo-after-0.html" "$work/bin-after/lumeno" "$work/data/solo-after.ini" \
  -- name=missing-before "reset=$docs/missing-before/access.dat:$(stat -c %s "$docs/missing-before/access.dat")" \
  "remove=$work/out/missing-before-0.html" "$work/bin-before/lumeno" "$work/data/missing-before.ini" \
  -- name=missing-after "reset=$docs/missing-after/access.dat:$(stat -c %s "$docs/missing-after/access.dat")" \
  "remove=$work/out/missing-after-0.html" "$work/bin-after/lumeno" "$work/data/missing-after.ini" >"$work/single.tsv"
col() { awk -F'\t' -v label="$1" -v col="$2" '$1 == label { print $col }' "$work/single.tsv"; }
cmp "$work/out/missing-after-0.html" <(printf 'Content-Type: text/html\n\n') >/dev/null ||
  { say "the request without a template did not give the header alone"; exit 1; }

# The same single requests counted in instructions (callgrind): a figure
# that a busy machine doesn't move.
instructions() {  # build, case
  rm -f "$work/out/$2-$1-0.html"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work/bin-$1/lumeno" "$work/data/$2-$1.ini" 2>&1 |
    sed -n 's/.*Collected : //p'
}
ins_rows=
if command -v valgrind >/dev/null; then
  ins_solo_before=$(instructions before solo)
  ins_solo_after=$(instructions after solo)
  ins_missing_before=$(instructions before missing)
  ins_missing_after=$(instructions after missing)
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
  ins_rows="| instructions, one request: before / after | $ins_solo_before / $ins_solo_after | $(ratio "$ins_solo_after" "$ins_solo_before") × before |
| instructions, template missing: before / after | $ins_missing_before / $ins_missing_after | $(ratio "$ins_missing_after" "$ins_missing_before") × before |"
fi

cat <<EOF

## Many clients on one page, before and after the wait for a busy file

Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n1), $(nproc) CPUs, Linux $(uname -r); $(date -u +%Y-%m-%d).
Before: $(git -C "$root" log --format='%h %s' -n1 "$before" | cut -c1-72).
After: this tree. Rounds: $rounds of each figure, the two builds in turns; figures are medians over the rounds,
counts are sums.

| Mode | Clients | Build | Requests/s | Median ms | p99 ms | Counted | Whole pages |
|---|---|---|---|---|---|---|---|
$rows
| Single request ($runs rounds, in turns) | Median µs | Ratio |
|---|---|---|
| before | $(col before 2) | 1 |
| after | $(col after 2) | $(col after 5) × before (target ≤ 1.02) |
| template missing, before | $(col missing-before 2) | $(col missing-before 5) × before |
| template missing, after | $(col missing-after 2) | $(col missing-after 5) × before |
$ins_rows
EOF
if [ -n "$web_note" ]; then echo; echo "$web_note"; fi
