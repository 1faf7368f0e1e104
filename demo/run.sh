#!/usr/bin/env bash
# Builds the counter (Release) and serves three requests on a throwaway copy
# of the demo site, as a Windows CGI server would: one data file per request,
# one run of the program each. Prints the hit log, and leaves the last page
# as a browser shows it (build/demo/page.html, without the CGI header) beside
# the counter's raw output (build/demo/response.txt). Nothing of the site is
# kept unless LUMENO_DEMO_KEEP=1.
set -euo pipefail

demo=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$demo")
build="$repo/build/release"

echo "== Building $build"
(cd "$repo" && cmake --preset release >/dev/null)
cmake --build "$build" --target lumeno
program="$build/app/lumeno"

site=$(mktemp -d "${TMPDIR:-/tmp}/lumeno-demo-XXXXXX")
# LUMENO_DEMO_KEEP=1 keeps the site, to open the page in a browser.
if [ "${LUMENO_DEMO_KEEP:-}" = 1 ]; then
  trap 'echo; echo "== Kept: $site (page: $site/out-3.html)"' EXIT
else
  trap 'rm -rf "$site"' EXIT
fi
counter="$site/htdocs/counter"
mkdir -p "$counter"
cp "$demo/pagcnt.html" "$counter/pagcnt.html"

# A value as a sed replacement text.
sed_text() { printf '%s' "$1" | sed -e 's/[\\&|]/\\&/g'; }
# A value inside a quoted .reg string.
reg_text() { printf '%s' "$1" | sed -e 's/[\\"]/\\&/g'; }

# Both files as the server's side writes them: absolute paths, CR LF.
sed -e "s|@SERVER_ROOT@|$(sed_text "$(reg_text "$site/")")|" -e 's/$/\r/' \
  "$demo/registry.reg.in" >"$site/registry.reg"

# serve N ADDRESS [HOST]: one request; its page goes to out-N.html.
serve() {
  local n=$1 address=$2 host=${3:-}
  local data="$site/request-$n.ini" out="$site/out-$n.html"
  sed -e "s|@REMOTE_ADDRESS@|$(sed_text "$address")|" \
      -e "s|@REMOTE_HOST@|$(sed_text "$host")|" \
      -e "s|@OUTPUT_FILE@|$(sed_text "$out")|" -e 's/$/\r/' \
      "$demo/request.ini.in" >"$data"
  local rc=0
  LUMENO_REGISTRY="$site/registry.reg" "$program" "$data" || rc=$?
  echo "request $n from ${host:-$address}: exit code $rc, $(wc -c <"$out") bytes"
}

echo "== Serving three requests"
serve 1 192.0.2.10
serve 2 198.51.100.23 reader.example.net
serve 3 203.0.113.5

last="$site/out-3.html"
if head -c 25 "$last" | cmp -s - <(printf 'Content-Type: text/html\n\n'); then
  echo "the last response begins with its header: Content-Type: text/html, blank line"
else
  echo "the last response lacks its header" >&2
  exit 1
fi
# What a browser gets is the page after the header; the raw output, header
# and all, is kept for those who want it.
out_dir="$repo/build/demo"
mkdir -p "$out_dir"
tail -c +26 "$last" >"$out_dir/page.html"
cp "$last" "$out_dir/response.txt"
echo
echo "== The hit log ($counter/access.dat)"
tr -d '\r' <"$counter/access.dat"
echo
echo "== The last page, as a browser shows it: open file://$out_dir/page.html"
echo "   (the counter's raw output, with its header: $out_dir/response.txt)"
