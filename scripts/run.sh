#!/usr/bin/env bash
# Installs what is needed, builds everything, then starts the local service stand-in,
# the agent and the desktop app (each as far as it exists) until interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ZV_SKIP_INSTALL:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja
bash scripts/refresh-moc.sh build
cmake --build build -j "$(nproc)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

bin=build
service=$(find "$bin" -type f -name zorvanta-test-service -perm -u+x | head -n 1)
agent=$(find "$bin" -type f -name zorvanta-agent -perm -u+x | head -n 1)
app=$(find "$bin" -type f -name zorvanta_desktop -perm -u+x | head -n 1)

if [ -z "$service$agent$app" ]; then
  echo "Built everything; no program of the product is runnable yet."
  exit 0
fi
[ -n "$service" ] && { "$service" --port 0 & pids+=($!); }
[ -n "$agent" ] && { "$agent" & pids+=($!); }
[ -n "$app" ] && { "$app" & pids+=($!); }
wait
