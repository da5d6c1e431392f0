#!/usr/bin/env bash
# `make fuzz`: builds the libFuzzer targets of tests/fuzz with clang (under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each from its seeds in tests/fuzz/corpus/<name>, for
# FUZZ_TIME seconds (default 60) or, when FUZZ_RUNS is set, for that many runs. Paths are
# absolute: some targets work in a scratch directory of their own. FUZZ_TARGETS
# limits the run to some targets ("netconfig table"). New inputs go to BUILD/corpus/<name>, a
# finding to BUILD/artifacts/; the runs each target made are printed at the end. Any finding
# fails the run.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build=$(realpath -m "${1:-build-fuzz}")
jobs=${JOBS:-$(nproc)}
bash scripts/deps.sh fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts"
limit=(-max_total_time="${FUZZ_TIME:-60}")
[[ -n ${FUZZ_RUNS:-} ]] && limit=(-runs="$FUZZ_RUNS")
# A loader whose longer inputs reach no new code, only more of the same work, is held to inputs
# that cover it: a check file of a few dozen rejections takes every path one of hundreds does.
max_len_of() {
  case $1 in
    checkfile) echo 1024 ;;
  esac
}
status=0
summary=()
for target in "$build"/bin/fuzz_*; do
  name=${target##*/fuzz_}
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  mkdir -p "$build/corpus/$name"
  log="$build/fuzz_$name.log"
  len=$(max_len_of "$name")
  echo "== fuzz_$name"
  if "$target" "${limit[@]}" ${len:+-max_len=$len} -timeout=60 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$build/corpus/$name" "$root/tests/fuzz/corpus/$name" \
      >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  summary+=("$(printf '%-12s %12s runs  %s' "$name" "${runs:-?}" "$result")")
done
printf '%s\n' "${summary[@]}"
exit $status
