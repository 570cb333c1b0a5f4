#!/usr/bin/env bash
# The desktop application's CPU and memory while it idles in the tray. Run by scripts/bench under scripts/with-sound-server, a private session bus
# and a virtual display.
# Usage: live_programs.sh BUILD SECONDS
set -euo pipefail
build=$1
seconds=$2
# The application serves the fixed remote-control port; tests that bind it take this lock too.
exec 9>/tmp/korvane-port-47800.lock
flock 9
work=$(mktemp -d /tmp/korvane-bench-programs.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# User + system time of a process in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Percent of one core that a process used over SECONDS.
cpu_share() {
  local pid=$1 a b
  a=$(ticks "$pid")
  sleep "$seconds"
  b=$(ticks "$pid")
  awk -v a="$a" -v b="$b" -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
    'BEGIN { printf "%.2f", (b - a) * 100 / hz / s }'
}

# The application idle in the tray: minimised, the relay it started idles without an output.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
"$build/app/backend/korvane" --minimized >"$work/korvane.out" 2>&1 &
app=$!
pids+=($app)
sleep 15
share=$(cpu_share $app)
rss=$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$app/status")
threads=$(awk '/^Threads/ { print $2 }' "/proc/$app/status")
echo "  korvane idle in the tray: CPU $share % of one core, resident memory $rss MiB, $threads threads"
echo "  (its page's web process and the relay it started are separate processes, not counted here)"
kill -INT "$app"
wait "$app" || true
