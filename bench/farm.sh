#!/usr/bin/env bash
# The web farm's costs: one request on a GlusterFS volume against one on a
# local disk (run in turns in one harness run, on a web server of the farm),
# and the counted requests per second of two web servers against one, all
# on one page. The farm is built as the farm test builds it: a file server
# namespace with glusterd (its state in the work directory) and a bridge,
# web server namespaces with their own FUSE mounts and lighttpd, nothing in
# the machine's own namespaces. Prints a Markdown section.
#
#   bench/farm.sh [BUILD_DIR]     (default: build/bench in the repo)
#
# Environment:
#   LUMENO_BENCH_RUNS          rounds for the cost per request (default 300)
#   LUMENO_BENCH_FARM_SECONDS  seconds per throughput figure (default 10)
#
# Needs root, /dev/fuse, glusterfs-server, glusterfs-client, lighttpd and
# iproute2; without them it says what is missing and measures nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${LUMENO_BENCH_BUILD:-$root/build/bench}}
runs=${LUMENO_BENCH_RUNS:-300}
seconds=${LUMENO_BENCH_FARM_SECONDS:-10}
say() { echo "bench/farm: $*" >&2; }

missing=
[ "$(id -u)" = 0 ] || missing="needs root (namespaces, FUSE mounts)"
[ -w /dev/fuse ] || missing=${missing:-"no usable /dev/fuse"}
for p in glusterd gluster glusterfs lighttpd ip nsenter unshare setpriv; do
  command -v "$p" >/dev/null || missing=${missing:-"$p is not installed"}
done
if [ -n "$missing" ]; then
  printf '\n## Web farm\n\nNot measured: %s.\n' "$missing"
  exit 0
fi

work=$(mktemp -d /tmp/lumeno-farm-bench-XXXXXX)
chmod 755 "$work"
firsts=()
cleanup() {
  # Process 1 of each namespace takes everything inside with it.
  for p in "${firsts[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "bench/farm: failed at line $LINENO" >&2' ERR

# --- Build --------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMENO_TESTS=OFF >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; exit 1; }
fi
cmake --build "$build" --target lumeno lumeno-cgi >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
mkdir -p "$work/bin"
cp "$build/app/lumeno" "$(find "$build/tools" -maxdepth 2 -type f -name lumeno-cgi -perm -u+x | head -n1)" "$work/bin/"
"${CXX:-c++}" -std=c++20 -O2 -o "$work/bin/harness" "$root/bench/harness.cc"
"${CXX:-c++}" -std=c++20 -O2 -pthread -o "$work/bin/load" "$root/bench/load.cc"

# --- Namespaces -----------------------------------------------------------------
# Sets ns to the machine's number for process 1 of new network, mount and
# PID namespaces. The holder dies with this shell (not a subshell: with
# the shell that started it), so it is never called inside $(...).
new_namespace() {
  setpriv --pdeathsig KILL -- unshare --fork --kill-child --pid --mount-proc --net --mount --propagation private \
    -- sleep infinity </dev/null >/dev/null 2>&1 &
  local holder=$! child=
  for _ in $(seq 100); do
    child=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null | awk '{ print $1 }')
    [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = sleep ] && break
    sleep 0.05
  done
  ns=$child
  firsts+=("$ns")
}
inside() { local pid=$1; shift; nsenter -t "$pid" --net --mount --pid -- "$@"; }

g=$work/gluster
mkdir -p "$g/lib" "$g/log" "$g/run/gluster" "$work/brick" "$work/mnt"
new_namespace
fs=$ns
inside "$fs" sh -c "ip link set lo up && mount --bind $g/lib /var/lib/glusterd && mount --bind $g/log /var/log/glusterfs \
  && mount --bind $g/run /run && ip link add br0 type bridge && ip addr add 10.211.0.1/16 dev br0 && ip link set br0 up"
inside "$fs" glusterd -N --log-file="$g/log/glusterd.log" >"$g/glusterd.out" 2>&1 &
for _ in $(seq 200); do inside "$fs" gluster --mode=script volume list >/dev/null 2>&1 && break; sleep 0.1; done
gl() { inside "$fs" gluster --mode=script "$@" >/dev/null; }
gl volume create farm "10.211.0.1:$work/brick" force
for option in performance.quick-read performance.stat-prefetch performance.write-behind; do
  gl volume set farm "$option" off
done
gl volume start farm

servers=()
for i in 0 1; do
  new_namespace
  s=$ns
  servers+=("$s")
  nsenter -t "$fs" --net -- ip link add "s$i" type veth peer name eth0 netns "$s"
  inside "$fs" sh -c "ip link set s$i master br0 && ip link set s$i up"
  mkdir -p "$work/s$i/run" "$work/s$i/log" "$work/s$i/tmp"
  inside "$s" sh -c "ip link set lo up && ip addr add 10.211.0.1$i/16 dev eth0 && ip link set eth0 up \
    && mount --bind $work/s$i/run /run && mount --bind $work/s$i/log /var/log/glusterfs"
  inside "$s" glusterfs -N --volfile-server=10.211.0.1 --volfile-id=farm --attribute-timeout=0 --entry-timeout=0 \
    --log-file="$work/s$i/mount.log" "$work/mnt" >"$work/s$i/mount.out" 2>&1 &
  for _ in $(seq 200); do grep -q " $work/mnt fuse.glusterfs " "/proc/$s/mounts" && break; sleep 0.05; done
done

# --- The sites: the same page on the volume and on the local disk --------------------
# One server root for both, so that the same program runs with the same
# environment: htdocs/counter/ lies on the volume, htdocs/local/ on the disk.
farm=/proc/${servers[0]}/root$work/mnt
site=$work/site
mkdir -p "$site/htdocs/local"
ln -s "$work/mnt/counter" "$site/htdocs/counter"
template='<html><body><p>Page last changed ^</p><p>You are visitor ~~~~~</p></body></html>'
records() { awk -v n="$1" 'BEGIN { for (i = 1; i <= n; ++i) printf "%d 198.51.100.%d 01/05/02 09:30:12\r\n", i, i % 250 }'; }
mkdir -p "$farm/counter"
for dir in "$farm/counter" "$site/htdocs/local"; do
  : >"$dir/lumeno.cgi"
  printf '%s' "$template" >"$dir/pagcnt.html"
  records 1000 >"$dir/access.dat"
done
echo ready >"$site/htdocs/ready.html"
chown -R 65534:65534 "$farm/counter" "$work/s0" "$work/s1"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"ServerRoot"="%s/"\r\n\r\n' "$site"
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"/"="htdocs/"\r\n'
} >"$work/registry.reg"
export LUMENO_REGISTRY=$work/registry.reg
data_file() {
  printf '[CGI]\r\nExecutable Path=/%s/lumeno.exe\r\nServer Name=www.example.org\r\n' "$1"
  printf 'Remote Address=198.51.100.23\r\n[System]\r\nOutput File=%s/%s.html\r\n' "$work" "$1"
}
data_file counter >"$work/counter.ini"
data_file local >"$work/local.ini"
size=$(stat -c %s "$site/htdocs/local/access.dat")

# --- 1. One request: the volume against the local disk ----------------------------------
say "cost per request, $runs rounds in turns, on web server 0"
inside "${servers[0]}" "$work/bin/harness" "$runs" 20 \
  -- name=local "reset=$site/htdocs/local/access.dat:$size" "remove=$work/local.html" \
  "$work/bin/lumeno" "$work/local.ini" \
  -- name=farm "reset=$work/mnt/counter/access.dat:$size" "remove=$work/counter.html" \
  "$work/bin/lumeno" "$work/counter.ini" >"$work/cost.tsv"
grep -q 'You are visitor ' "$work/counter.html" || { say "no page from the volume"; exit 1; }

# --- 2. Counted requests per second: one web server against two ----------------------------
example=$root/tools/examples/lighttpd/90-lumeno.conf.in
for i in 0 1; do
  sed -e "s|@LUMENO_CGI_PATH@|$work/bin/lumeno-cgi|" -e "s|\"/var/log/lighttpd/breakage.log\"|\"$work/s$i/breakage.log\"|" \
    "$example" >"$work/s$i/90-lumeno.conf"
  cat >"$work/s$i/lighttpd.conf" <<CONF
server.document-root = "$site/htdocs"
server.bind = "127.0.0.1"
server.port = 8080
server.errorlog = "$work/s$i/error.log"
server.max-connections = 256
mimetype.assign = ( ".html" => "text/html" )
server.modules = ( "mod_setenv" )
include "$work/s$i/90-lumeno.conf"
setenv.add-environment = ( "LUMENO_REGISTRY" => "$LUMENO_REGISTRY", "TMPDIR" => "$work/s$i/tmp" )
CONF
  chown 65534:65534 "$work/s$i/lighttpd.conf" "$work/s$i/90-lumeno.conf"
  inside "${servers[$i]}" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    lighttpd -D -f "$work/s$i/lighttpd.conf" >"$work/s$i/lighttpd.out" 2>&1 &
done
for i in 0 1; do
  for _ in $(seq 100); do
    inside "${servers[$i]}" "$work/bin/load" 8080 /ready.html 1 1 5 2>/dev/null | awk -F'\t' '$2 == 1 { ok = 1 } END { exit !ok }' &&
      break
    sleep 0.1
  done
done
log=$farm/counter/access.dat
lines() { wc -l <"$log"; }
# load exits non-zero when a response was not a 200; its figures say how many.
load() { inside "${servers[$1]}" "$work/bin/load" 8080 /counter/lumeno.cgi "$2" 100000000 "$seconds" || true; }

say "counted requests per second: 1 server x 16 clients, then 2 servers x 8 clients ($seconds s each)"
before=$(lines)
one=$(load 0 16)
one_counted=$(($(lines) - before))
before=$(lines)
load 0 8 >"$work/two-0.tsv" &
first=$!
two_1=$(load 1 8)
wait "$first"
two_0=$(cat "$work/two-0.tsv")
two_counted=$(($(lines) - before))
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
seconds_of() { cut -f4 <<<"$1"; }
one_rate=$(rate "$one_counted" "$(seconds_of "$one")")
two_seconds=$(awk -v a="$(seconds_of "$two_0")" -v b="$(seconds_of "$two_1")" 'BEGIN { print (a > b ? a : b) }')
two_rate=$(rate "$two_counted" "$two_seconds")

col() { awk -F'\t' -v label="$1" -v col="$2" '$1 == label { print $col }' "$work/cost.tsv"; }
ms() { awk -v v="$1" 'BEGIN { printf "%.2f ms", v / 1000 }'; }
cat <<EOF

## Web farm

GlusterFS $(glusterfs --version | awk 'NR == 1 { print $2 }'), one brick on the local disk, two web servers in
network namespaces of their own on a bridge, each with its own FUSE mount
(attribute-timeout=0, entry-timeout=0; the volume with quick-read, stat-prefetch and write-behind off).

| Measure | Figure | Ratio |
|---|---|---|
| One request, the counter alone, log of 1000 lines on a local disk | $(ms "$(col local 2)") | 1 |
| The same on the GlusterFS volume | $(ms "$(col farm 2)") | $(col farm 5) × local |
| Counted requests per second through lighttpd, 1 web server × 16 clients | $one_rate ($one_counted of $(cut -f2 <<<"$one") answered 200) | 1 |
| The same, 2 web servers × 8 clients | $two_rate ($two_counted of $(($(cut -f2 <<<"$two_0") + $(cut -f2 <<<"$two_1"))) answered 200) | $(awk -v a="$two_rate" -v b="$one_rate" 'BEGIN { printf "%.2f", a / b }') × 1 server |
EOF
