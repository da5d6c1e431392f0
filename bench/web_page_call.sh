#!/usr/bin/env bash
# A call with the status page open against one without: Bravo calls Alpha (passwords, a letter each
# way, a shared room each way, the reversal) RUNS times with nobody watching Alpha, then RUNS times
# with kvnhost serve over Alpha's host directory and headless chromium holding its page open (the
# page polls the net log every second and the whole status on each new event). Prints each call's
# time (the caller's whole run, start to exit) and the server's CPU time.
#
# Usage: bash bench/web_page_call.sh BUILD_DIR [RUNS]   (default 5)
set -euo pipefail

build=${1:-build}
runs=${2:-5}
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "web_page_call: no $build/bin" >&2; exit 1; }
chromium=${KVN_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [[ -z $chromium ]]; then
  echo "web_page_call: skipped, no chromium (apt-get install chromium, or set KVN_CHROMIUM)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kvn-webcall.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port_a=$((23000 + ($$ % 5000) * 2))
port_b=$((port_a + 1))
alpha=$work/alpha
bravo=$work/bravo
"$bin/kvnhost" init "$alpha" --id 1-555-0100 --name Alpha >/dev/null
"$bin/kvnhost" init "$bravo" --id 1-555-0200 --name Bravo >/dev/null
"$bin/kvnhost" -C "$alpha" node add 1-555-0200 Bravo --expect-pw b-pw --send-pw a-pw --no-callout >/dev/null
"$bin/kvnhost" -C "$bravo" node add 1-555-0100 Alpha --dial "ATDT127.0.0.1:$port_a" --send-pw b-pw \
  --expect-pw a-pw --poll >/dev/null
for h in "$alpha" "$bravo"; do
  "$bin/kvnhost" -C "$h" user add Sam >/dev/null
  "$bin/kvnhost" -C "$h" room add Chat >/dev/null
done
"$bin/kvnhost" -C "$alpha" share Chat 1-555-0200 >/dev/null
"$bin/kvnhost" -C "$bravo" share Chat 1-555-0100 >/dev/null

# Alpha waits for calls for the whole run.
(cd "$alpha" && KVN_COM1=tcp:listen=127.0.0.1:$port_a exec "$bin/KVNnetworker" 30 >"$work/alpha.out" 2>&1) &
pids+=($!)
for _ in $(seq 100); do grep -q "Net start" "$work/alpha.out" 2>/dev/null && break; sleep 0.1; done

one_call() {
  "$bin/kvnhost" -C "$alpha" mail --from Sam --to Sam@1-555-0200 "from Alpha" >/dev/null 2>&1 || true
  "$bin/kvnhost" -C "$bravo" mail --from Sam --to Sam@1-555-0100 "from Bravo" >/dev/null
  "$bin/kvnhost" -C "$bravo" post Chat --from Sam "a message from Bravo" >/dev/null
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$bravo" && KVN_COM1=tcp:listen=127.0.0.1:$port_b "$bin/KVNnetworker" callout >/dev/null 2>&1)
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }' 
}

series() {
  local label=$1 sum=0 t
  printf '%-22s' "$label"
  for _ in $(seq "$runs"); do
    t=$(one_call)
    printf ' %6.3f' "$t"
    sum=$(awk -v a="$sum" -v b="$t" 'BEGIN { print a + b }')
  done
  awk -v s="$sum" -v n="$runs" 'BEGIN { printf "   mean %.3f s\n", s / n }' 
}

echo "Calls of Bravo to Alpha, each the caller's whole run in seconds:"
series "without the page"

"$bin/kvnhost" -C "$alpha" serve --listen 127.0.0.1:0 >"$work/serve.out" 2>&1 &
serve_pid=$!
pids+=($serve_pid)
for _ in $(seq 100); do grep -q "http://" "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/serve.out")
sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(--no-sandbox)
"$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$work/profile" \
  --remote-debugging-port=0 "$url" >"$work/chromium.out" 2>&1 &
pids+=($!)
sleep 3  # the page is up and polling
cpu0=$(awk '{print $14 + $15}' "/proc/$serve_pid/stat")
series "with the page open"
cpu1=$(awk '{print $14 + $15}' "/proc/$serve_pid/stat")
awk -v a="$cpu0" -v b="$cpu1" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "kvnhost serve used %.2f s of CPU time during the calls with the page open\n", (b - a) / hz }' 
