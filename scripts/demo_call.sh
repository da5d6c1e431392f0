#!/usr/bin/env bash
# A whole network call between two hosts on this machine: Alpha waits for calls, Bravo calls it
# over the built-in virtual modem on 127.0.0.1. The call carries a password each way, the block-size
# upgrade, one mail each way with its delivery check, a shared room in both directions (a message
# posted on each side beforehand), a file request from Alpha's download room, a file sent and a role
# reversal. Both nodes are ours on a reliable line, so the call streams and the sent file goes by the
# streamed blocks at its exact length; with KVN_NO_STREAM=1 it goes by ZMODEM (lrzsz's sz and rz) (Alpha has mail and a poll waiting for Bravo). Both net
# logs and both sides' room are listed, the files are compared with the originals, the waiting
# networker is stopped with SIGTERM, and the delivered mail is printed from each receiving host's
# mailbox (kvnhost mailbox).
#
# Usage: bash scripts/demo_call.sh BUILD_DIR
# KVN_DEMO_KEEP=1 keeps the two host directories; KVN_DEMO_PORT sets the first of two ports.
set -euo pipefail

build=${1:-build}
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "demo_call: no $build/bin; build first" >&2; exit 1; }
for prog in kvnhost KVNnetworker PeeKLeDGeR; do
  [[ -x $bin/$prog ]] || { echo "demo_call: $bin/$prog is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvn-call.XXXXXX")
alpha=$work/alpha
bravo=$work/bravo
waiter=
cleanup() {
  if [[ -n $waiter ]] && kill -0 "$waiter" 2>/dev/null; then
    kill -TERM "$waiter" 2>/dev/null || true
    wait "$waiter" 2>/dev/null || true
  fi
  if [[ ${KVN_DEMO_KEEP:-0} == 1 ]]; then
    echo "The host directories stay in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Ports from the process id, so that two demos at once do not collide.
port_a=${KVN_DEMO_PORT:-$((21000 + ($$ % 15000) * 2))}
port_b=$((port_a + 1))

step() { printf '\n=== %s\n' "$*"; }

step "Two host directories: Alpha ($alpha) and Bravo ($bravo)"
"$bin/kvnhost" init "$alpha" --id 1-555-0100 --name Alpha --calllog 16 >/dev/null
"$bin/kvnhost" init "$bravo" --id 1-555-0200 --name Bravo --calllog 16 >/dev/null
# Each side presents the password the other expects; Alpha has something for Bravo (a poll), so it
# accepts the reversal and runs its own script; it never calls Bravo on its own (no-callout).
"$bin/kvnhost" -C "$alpha" node add 1-555-0200 Bravo --expect-pw bravo-secret \
  --send-pw alpha-secret --poll --no-callout >/dev/null
"$bin/kvnhost" -C "$bravo" node add 1-555-0100 Alpha --dial "ATDT127.0.0.1:$port_a" \
  --send-pw bravo-secret --expect-pw alpha-secret --poll >/dev/null
"$bin/kvnhost" -C "$alpha" user add Ann >/dev/null
"$bin/kvnhost" -C "$bravo" user add Bob >/dev/null
"$bin/kvnhost" -C "$alpha" mail --from Ann --to Bob@1-555-0200 \
  "Hello Bob, this is Ann on Alpha. Our networkers carried this letter."
"$bin/kvnhost" -C "$bravo" mail --from Bob --to Ann@1-555-0100 \
  "Hello Ann, this is Bob on Bravo. Your letter came back the other way."
# Both have a room Chat, shared with the other, and one new message in it.
for host in "$alpha" "$bravo"; do
  "$bin/kvnhost" -C "$host" room add Chat >/dev/null
done
"$bin/kvnhost" -C "$alpha" share Chat 1-555-0200 >/dev/null
"$bin/kvnhost" -C "$bravo" share Chat 1-555-0100 >/dev/null
"$bin/kvnhost" -C "$alpha" post Chat --from "Ann Alpha" "Hello from Alpha: who is on the network today?" >/dev/null
"$bin/kvnhost" -C "$bravo" post Chat --from "Bob Bravo" "Greetings from Bravo, posted before the call." >/dev/null
"$bin/kvnhost" -C "$alpha" nodes
"$bin/kvnhost" -C "$bravo" nodes

step "File work: Bravo requests *.bin from Alpha's room Files and sends Alpha a file"
# A plain block transfer delivers whole 128-byte blocks, so the requested file is a whole number of
# blocks; a streamed one and ZMODEM deliver a file's exact length.
mkdir "$alpha/files" "$bravo/outbox"  # init made $bravo/downloads
head -c 65536 /dev/urandom >"$alpha/files/report.bin"
echo "not for anybody" >"$alpha/files/password.sys"
head -c 12345 /dev/urandom >"$bravo/outbox/notes.txt"
"$bin/kvnhost" -C "$alpha" room add Files --dir files --download
"$bin/kvnhost" -C "$bravo" request 1-555-0100 files "*.*" --into downloads
"$bin/kvnhost" -C "$bravo" sendfile 1-555-0100 outbox/notes.txt

step "Alpha waits for calls on 127.0.0.1:$port_a"
(cd "$alpha" && KVN_COM1="tcp:listen=127.0.0.1:$port_a,phonebook=/dev/null" \
  exec "$bin/KVNnetworker" 2 </dev/null >"$work/alpha.out" 2>&1) &
waiter=$!
# The virtual modem listens once the networker has reset it.
for _ in $(seq 1 100); do
  grep -q "Net start" "$work/alpha.out" 2>/dev/null && break
  sleep 0.1
done

step "Bravo calls Alpha (KVNnetworker callout)"
(cd "$bravo" && KVN_COM1="tcp:listen=127.0.0.1:$port_b" \
  timeout 100 "$bin/KVNnetworker" callout </dev/null) || echo "(Bravo ended with status $?)"

step "Alpha is stopped with SIGTERM"
# Alpha may still be finishing its side of the call: wait for its "Done" first.
for _ in $(seq 1 100); do
  grep -q " Done" "$work/alpha.out" 2>/dev/null && break
  sleep 0.1
done
kill -TERM "$waiter"
wait "$waiter" || echo "(Alpha ended with status $?)"
waiter=

step "The room Chat on Alpha after the call"
"$bin/kvnhost" -C "$alpha" list Chat | tee "$work/alpha.chat"
step "The room Chat on Bravo after the call"
"$bin/kvnhost" -C "$bravo" list Chat | tee "$work/bravo.chat"
for side in alpha bravo; do
  for text in "Hello from Alpha" "Greetings from Bravo"; do
    [[ $(grep -c "^$text" "$work/$side.chat") == 1 ]] || {
      echo "demo_call: \"$text\" is not in $side's room Chat once" >&2
      exit 1
    }
  done
done

step "Bravo's net log (PeeKLeDGeR)"
(cd "$bravo" && "$bin/PeeKLeDGeR" </dev/null)
step "Alpha's net log (PeeKLeDGeR)"
(cd "$alpha" && "$bin/PeeKLeDGeR" </dev/null)

step "The files arrived byte for byte"
cmp "$alpha/files/report.bin" "$bravo/downloads/report.bin" &&
  echo "requested: files/report.bin of Alpha = downloads/report.bin of Bravo"
cmp "$bravo/outbox/notes.txt" "$alpha/net/notes.txt" &&
  echo "sent: outbox/notes.txt of Bravo = net/notes.txt of Alpha"
if [[ -e $bravo/downloads/password.sys ]]; then
  echo "demo_call: password.sys was served" >&2
  exit 1
fi
echo "password.sys was not served"

# A mailbox keeps its owner's sent letters too: the delivered one is the letter from the other node.
step "Ann's mailbox on Alpha: her letter to Bob, then Bob's letter delivered to her"
"$bin/kvnhost" -C "$alpha" mailbox Ann
step "Bob's mailbox on Bravo: his letter to Ann, then Ann's letter delivered to him"
"$bin/kvnhost" -C "$bravo" mailbox Bob
