#!/usr/bin/env bash
# Runs every benchmark and prints its figures. Usage: bash scripts/bench.sh BUILD_DIR
# Several take a minute or more of real time (an idle networker is watched for 60 s, a receiver
# waits 30 s for a silent sender, whole calls are timed, a file crosses a noisy line).
set -uo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd) || { echo "bench: no $build/bin; run make first" >&2; exit 1; }
status=0
for b in netlog_bench msgbase_store mail_deliver rooms_merge serial_latency transfer_bench noisy_line_bench call_bench stream_bench hub_bench \
    call_growth files_bench serial_idle_cpu; do
  [[ -x $bin/$b ]] || continue
  printf '\n=== %s\n' "$b"
  (cd "$bin" && "./$b") || status=1
done
printf '\n=== web_page_call\n'
bash "$(dirname "$0")/../bench/web_page_call.sh" "$build" || status=1
exit $status
