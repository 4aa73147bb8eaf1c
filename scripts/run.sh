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

find_program() { find build -type f -name "$1" -perm -u+x | head -n 1; }
service=$(find_program zorvanta-test-service)
agent=$(find_program zorvanta-agent)
app=$(find_program zorvanta_desktop)
handler=$(find_program zorvanta-crash-handler)

run_dir="$PWD/build/run"
mkdir -p "$run_dir"
config="$run_dir/zorvanta-desktop.json"

base_url=""
if [ -n "$service" ]; then
  "$service" --port 0 --state-dir "$run_dir/service" > "$run_dir/service.url" &
  pids+=($!)
  for _ in $(seq 1 50); do
    base_url=$(head -n 1 "$run_dir/service.url" 2>/dev/null || true)
    [ -n "$base_url" ] && break
    sleep 0.1
  done
  echo "Stand-in service: $base_url"
fi
# The programs reach the stand-in through this configuration (http is allowed to 127.0.0.1).
printf '{"bootstrap_api_base_url": "%s", "bootstrap_app_base_url": "%s", "log_dir": "%s"}\n' \
  "$base_url" "$base_url" "$run_dir/logs" > "$config"
[ -n "$handler" ] && export ZORVANTA_CRASHPAD_HANDLER="$handler"

if [ -n "$agent" ]; then
  "$agent" --config "$config" --profile run &
  pids+=($!)
  echo "Agent started; logs in $run_dir/logs"
fi
if [ -n "$app" ]; then
  "$app" --config "$config" &
  pids+=($!)
fi
echo "Running until interrupted (Ctrl+C)."
wait
