#!/usr/bin/env bash
# Fails when app/ or tools/ include a private header of the core: they stand
# on include/druv/ alone (the build gives them no other path of the core
# either; this names the line).
set -euo pipefail
cd "$(dirname "$0")/.."
found=0
while IFS=: read -r file line text; do
  name=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$text")
  if [ -e "src/$name" ] && [ ! -e "$(dirname "$file")/$name" ]; then
    echo "$file:$line: includes the core's private header $name"
    found=1
  fi
done < <(git grep -n '^#include "' -- 'app/*.cpp' 'app/*.h' 'tools/*.cpp' 'tools/*.h')
[ "$found" = 0 ] || { echo "include-check: use the headers of include/druv/" >&2; exit 1; }
echo "include-check: app/ and tools/ include only the core's public headers"
