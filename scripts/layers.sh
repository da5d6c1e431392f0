#!/usr/bin/env bash
# Prints the folder include graph of src/ and checks that it goes one way down: a folder includes
# only folders beneath it in the stack below (mail, rooms and files share one level and do not
# include one another). Exits 1 when an include goes up or sideways, or a folder is not in the stack.
#
# Usage: bash scripts/layers.sh [SRC_DIR]
set -euo pipefail

cd "${1:-$(dirname "$0")/../src}"
stack="platform common serial transfer exchange msgbase mail,rooms,files protocol networker logtools tools"

declare -A level
n=0
for step in $stack; do
  for folder in ${step//,/ }; do level[$folder]=$n; done
  n=$((n + 1))
done

# "from to" for every include of one src folder by another (sub-folders count as their top folder).
edges=$(grep -rE '^#include "[a-z_]+/' . --include='*.h' --include='*.cpp' |
  sed -E 's#^\./([^/:]+)/[^:]*:\#include "([^/]+)/.*#\1 \2#' | awk '$1 != $2' | sort | uniq -c)

bad=0
for folder in *; do
  [[ -d $folder ]] || continue
  if [[ -z ${level[$folder]+x} ]]; then
    echo "$folder: not in the stack ($stack)"
    bad=1
  fi
done

for step in $stack; do
  for folder in ${step//,/ }; do
    [[ -d $folder ]] || continue
    deps=$(echo "$edges" | awk -v f="$folder" '$2 == f { printf " %s(%s)", $3, $1 }')
    echo "$folder ->${deps:- (nothing)}"
    for dep in $(echo "$edges" | awk -v f="$folder" '$2 == f { print $3 }'); do
      if [[ -z ${level[$dep]+x} || ${level[$dep]} -ge ${level[$folder]} ]]; then
        way=up
        [[ ${level[$dep]:-} == "${level[$folder]}" ]] && way=sideways
        echo "  $folder includes $dep ($way):"
        grep -rlE '^#include "'"$dep"'/' "$folder" | sed 's#^#    #'
        bad=1
      fi
    done
  done
done
exit $bad
