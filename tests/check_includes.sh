#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a file of the library includes a header of a folder that its
# own folder may not include (the rule of ARCHITECTURE.md): text travels
# forward through the stages, and only the frame sees them all.
set -eu
src="$1/src"
allowed() {
  case "$1" in
  common) echo "common" ;;
  scan) echo "common scan" ;;
  parse) echo "common scan parse" ;;
  load) echo "common parse load scan" ;;
  query) echo "common query scan" ;;
  output) echo "common frame query output scan" ;;
  frame) echo "common frame load output parse query scan" ;;
  *) echo "" ;;
  esac
}
bad=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  ok=$(allowed "$folder")
  if [ -z "$ok" ]; then
    echo "src/$folder/: a folder that the rule does not name"
    bad=1
    continue
  fi
  for file in "$dir"*; do
    for used in $(sed -n 's|^#include "\([a-z_]*\)/.*"$|\1|p' "$file" | sort -u); do
      case " $ok " in
      *" $used "*) ;;
      *)
        echo "src/$folder/$(basename "$file") includes a header of $used/"
        bad=1
        ;;
      esac
    done
  done
done
[ "$bad" -eq 0 ] && echo "includes ok"
exit "$bad"
