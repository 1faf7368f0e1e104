#!/usr/bin/env bash
# Builds every fuzz target and runs each for SECONDS (CI: a few), or for RUNS
# executions (a long run: fuzz/run.sh 0 1000000). Found inputs collect in
# OUT_DIR/corpus/<target>; a crash stops the run with its input saved as
# OUT_DIR/crash-*, and the script fails.
# Usage: fuzz/run.sh SECONDS [RUNS] [TARGET...]
#   LUMENO_FUZZ_DIR   where to build and keep the corpora (default build/fuzz)
#   LUMENO_FUZZ_JOBS  targets run at once (default 1)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [RUNS] [TARGET...]}
runs=${2:-0}
shift $(( $# >= 2 ? 2 : 1 ))
out=${LUMENO_FUZZ_DIR:-$repo/build/fuzz}
jobs=${LUMENO_FUZZ_JOBS:-1}

"$repo/fuzz/build.sh" "$out"

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(profile_fuzz registry_file_fuzz last_line_fuzz hit_record_fuzz template_fuzz request_fuzz fcgi_record_fuzz)

args=(-print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -max_len=8192)
[ "$seconds" -gt 0 ] && args+=(-max_total_time="$seconds")
[ "$runs" -gt 0 ] && args+=(-runs="$runs")

run_one() {
  local t=$1
  mkdir -p "$out/corpus/$t"
  if "$out/$t" "${args[@]}" -artifact_prefix="$out/crash-$t-" "$out/corpus/$t" "$repo/fuzz/corpus/$t" \
      >"$out/$t.log" 2>&1; then
    echo "$t: $(grep -o 'number_of_executed_units: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2) executions," \
         "$(grep -o "cov: [0-9]*" "$out/$t.log" | tail -1), no crash"
  else
    echo "$t: FAILED, see $out/$t.log" >&2
    tail -40 "$out/$t.log" >&2
    return 1
  fi
}

status=0
pids=()
for t in "${targets[@]}"; do
  if [ "$jobs" -gt 1 ]; then
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    run_one "$t" & pids+=($!)
  else
    run_one "$t" || status=1
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
