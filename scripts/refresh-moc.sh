#!/usr/bin/env bash
# Qt's moc step in an existing build folder does not notice Q_OBJECT headers added since its last
# run (its dependency file lists only the files it saw). When the set of sources has changed,
# drop the moc outputs so the next build scans again.   Usage: scripts/refresh-moc.sh <build dir>
set -euo pipefail
dir=$1
[ -d "$dir" ] || exit 0
stamp="$dir/.zv-source-list"
current=$(cd "$(dirname "$0")/.." && find src tests bench -name '*.h' -o -name '*.cpp' | sort | sha256sum)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$current" ]; then
  find "$dir" -maxdepth 5 -type d -name '*_autogen' -prune -exec rm -rf {} +
  echo "$current" > "$stamp"
fi
