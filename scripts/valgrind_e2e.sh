#!/usr/bin/env bash
# Runs the program end to end under valgrind's memcheck: a first hit that
# creates the log, a second that reads it back, a request whose template is
# missing (the exception path) and one whose data file names no output file.
# Any memory error, definite or indirect leak, output or wrong response fails.
# Usage: scripts/valgrind_e2e.sh [BUILD_DIR]
#   BUILD_DIR  a build whose app/lumeno to run; by default a dynamically
#              linked build of its own in build/valgrind (LUMENO_VALGRIND_DIR),
#              since memcheck sees less of a static program.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -ge 1 ]; then
  lumeno=$1/app/lumeno
else
  build=${LUMENO_VALGRIND_DIR:-$repo/build/valgrind}
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMENO_STATIC=OFF -DLUMENO_TESTS=OFF >/dev/null
  cmake --build "$build" --target lumeno >/dev/null
  lumeno=$build/app/lumeno
fi
[ -x "$lumeno" ] || { echo "valgrind_e2e: no program at $lumeno" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind_e2e: valgrind is not installed" >&2; exit 1; }

site=$(mktemp -d /tmp/lumeno-valgrind-XXXXXX)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/htdocs/counter"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"ServerRoot"="%s/"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"/"="htdocs/"\r\n' \
  "$site" >"$site/registry.reg"
printf '<html><body><p>Updated ^</p>\r\n<p>~~~~~</p></body></html>\r\n' >"$site/htdocs/counter/pagcnt.html"
data() {  # name host [output]
  printf '[CGI]\r\nExecutable Path=/counter/lumeno.exe\r\nServer Name=www.example.org\r\nRemote Address=%s\r\n[System]\r\n%s\r\n' \
    "$2" "${3:+Output File=$3}" >"$site/$1.ini"
}

failures=0
run() {  # what data-file expected-response-pattern
  local what=$1 ini=$2 expect=$3 out=$site/out.html code=0
  rm -f "$out"
  LUMENO_REGISTRY=$site/registry.reg valgrind -q --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    "$lumeno" "$site/$ini.ini" >"$site/stdout" 2>"$site/stderr" </dev/null || code=$?
  local response=absent
  [ -e "$out" ] && response=$(cat "$out")
  if [ $code -ne 0 ] || [ -s "$site/stdout" ] || [ -s "$site/stderr" ] || ! grep -Eq -- "$expect" <<<"$response"; then
    echo "valgrind_e2e: $what: FAILED (exit $code)" >&2
    cat "$site/stderr" "$site/stdout" >&2
    printf 'response: %s\n' "$response" >&2
    failures=$((failures + 1))
  else
    echo "valgrind_e2e: $what: no error"
  fi
}

data first 192.0.2.1 "$site/out.html"
data second 192.0.2.2 "$site/out.html"
data none 192.0.2.3
run "first hit" first 'Current visitor:192\.0\.2\.1'
run "second hit" second '2<br>Last accessed by 192\.0\.2\.1 on'
rm "$site/htdocs/counter/pagcnt.html"
run "missing template" second '^Content-Type: text/html$'
run "no output file" none '^absent$'
grep -c . "$site/htdocs/counter/access.dat" | grep -qx 3 || { echo "valgrind_e2e: the log doesn't hold 3 records" >&2; failures=$((failures + 1)); }
exit $((failures > 0))
