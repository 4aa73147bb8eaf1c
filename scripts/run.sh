#!/usr/bin/env bash
# Installs what is needed, builds everything, then starts the local service stand-in and the
# desktop app, which starts its agent, until interrupted; then all three are stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ZV_SKIP_INSTALL:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja
bash scripts/refresh-moc.sh build
cmake --build build -j "$(nproc)"

pids=()
# The agent the app started outlives the app: it is found by the configuration it was given.
agents_of_this_run() {
  local cmdline
  for entry in /proc/[0-9]*; do
    cmdline=$( { tr '\0' ' ' < "$entry/cmdline"; } 2>/dev/null || true)
    case "$cmdline" in
      *zorvanta-agent*"$config"*) echo "${entry#/proc/}" ;;
    esac
  done
}
cleanup() {
  trap - EXIT INT TERM
  local app_agents
  app_agents=$(agents_of_this_run || true)
  # Last started first: the app ends while its display and service are still there.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  for p in $app_agents; do kill "$p" 2>/dev/null || true; done
}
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

if [ -n "$app" ]; then
  if [ -z "${DISPLAY:-}" ]; then
    display=90
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
    Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp > "$run_dir/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
    export DISPLAY=":$display"
    echo "No DISPLAY set: the app runs under Xvfb on $DISPLAY"
  fi
  # The app finds the agent beside it, starts it when none answers and leaves it running.
  "$app" --config "$config" &
  pids+=($!)
  echo "App started; it starts its agent. Logs in $run_dir/logs"
elif [ -n "$agent" ]; then
  "$agent" --config "$config" &
  pids+=($!)
  echo "Agent started; logs in $run_dir/logs"
fi
echo "Running until interrupted (Ctrl+C)."
wait
