#!/usr/bin/env bash
# The first demo: a host with one neighbouring node, its net log made, one callout pass, the log
# listed. Usage: bash scripts/demo.sh BUILD_DIR   (what `make demo` runs)
#
# The node is dialled through the built-in virtual modem on 127.0.0.1; nobody answers there, so the
# call ends as a modem would report it. Set KVN_DEMO_KEEP=1 to keep the host directory afterwards.
set -euo pipefail

build=${1:-build}
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "demo: no $build/bin; run make first" >&2; exit 1; }
for prog in kvnhost LoGMaKeR KVNnetworker PeeKLeDGeR; do
  [[ -x $bin/$prog ]] || { echo "demo: $bin/$prog is missing" >&2; exit 1; }
done

host=$(mktemp -d "${TMPDIR:-/tmp}/kvn-demo.XXXXXX")
cleanup() {
  if [[ ${KVN_DEMO_KEEP:-0} == 1 ]]; then
    echo "The host directory stays in $host"
  else
    rm -rf "$host"
  fi
}
trap cleanup EXIT

# Ports from the process id, so two demos at once do not collide.
listen_port=$((20000 + ($$ % 20000) * 2))
dial_port=$((listen_port + 1))

step() { printf '\n=== %s\n' "$*"; }

step "Making a host directory in $host"
"$bin/kvnhost" init "$host" --id 1-555-0100 --name "Alpha BBS" --sysop "Sam Sysop" --calllog 16
"$bin/kvnhost" -C "$host" user add "Mary Reader"
"$bin/kvnhost" -C "$host" room add "Tech Talk"
"$bin/kvnhost" -C "$host" node add 1-555-0200 "Beta BBS" --dial "ATDT127.0.0.1:$dial_port" \
  --send-pw demo --poll
"$bin/kvnhost" -C "$host" share "Tech Talk" 1-555-0200
"$bin/kvnhost" -C "$host" nodes

step "Making the net log (LoGMaKeR)"
# Its record counter overwrites itself on a terminal; elsewhere keep only the last count.
if [[ -t 1 ]]; then
  (cd "$host" && "$bin/LoGMaKeR")
else
  (cd "$host" && "$bin/LoGMaKeR") | tr '\r' '\n' | awk 'NF { last = $0 } END { print last }'
fi

step "One callout pass (KVNnetworker callout), the line on a virtual modem at 127.0.0.1:$listen_port"
status=0
(cd "$host" && KVN_COM1="tcp:listen=127.0.0.1:$listen_port" timeout 180 "$bin/KVNnetworker" callout \
  </dev/null) || status=$?
case $status in
  0) ;;
  124) echo "demo: the networker did not finish within 180 s" >&2 ;;
  *) echo "demo: the networker ended with status $status" >&2 ;;
esac
[[ -f $host/krvntabl.sys ]] || echo "demo: the networker did not write the table file back" >&2

step "The net log (PeeKLeDGeR)"
(cd "$host" && "$bin/PeeKLeDGeR" </dev/null)

step "Done"
exit "$status"
