#!/usr/bin/env bash
# Web-service throughput: requests per second and 99th-percentile latency of GET of a static file
# and of GET "/info/config", 64 concurrent connections, measured with wrk. Not a test: it prints
# the figures and fails only when the service or wrk cannot run.
#
#   bench/web/web_wrk.sh [path of kovadash]
# Environment: BENCH_DURATION (wrk -d, default 10s), BENCH_THREADS (wrk -t, default 4),
#              BENCH_CONNECTIONS (wrk -c, default 64).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exe="${1:-}"
if [ -z "$exe" ]; then
  for candidate in "$root"/build/*/dashboard/kovadash "$root"/build*/dashboard/kovadash; do
    if [ -x "$candidate" ]; then exe="$candidate"; break; fi
  done
fi
if [ -z "$exe" ] || [ ! -x "$exe" ]; then
  echo "usage: $0 <path of kovadash> (no built kovadash was found)" >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }

duration="${BENCH_DURATION:-10s}"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovadash-bench-web.XXXXXX")"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The service runs under its own HOME so the benchmark never touches the user's data folder.
mkfifo "$work/out"
HOME="$work/home" KOVADASH_PROGRAM_DIR="${KOVADASH_PROGRAM_DIR:-$root}" \
  "$exe" serve --port 0 --cmds-port 0 --addr 127.0.0.1 >"$work/out" 2>"$work/err" &
service_pid=$!
mkdir -p "$work/home"
url=""
if read -r -t 30 line <"$work/out"; then
  url="$(sed -n 's|^serving \(http://[^ ]*\)$|\1|p' <<<"$line")"
fi
if [ -z "$url" ]; then
  echo "the service did not start; its error output:" >&2
  cat "$work/err" >&2
  exit 1
fi

# One wrk run; prints "<label>: <requests/s> req/s, p99 <latency>".
measure() {
  local label="$1" path="$2" report
  report="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "${url%/}$path")"
  local rps p99 errors
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$report")"
  errors="$(awk '/Non-2xx or 3xx responses:/ {print $NF} /Socket errors:/ {print $0}' <<<"$report")"
  printf '%-28s %12s req/s   p99 %10s\n' "$label" "$rps" "$p99"
  if [ -n "$errors" ]; then
    echo "  ($label) errors: $errors" >&2
  fi
}

echo "kovadash web service at $url: wrk, $threads threads, $connections connections, $duration per run"
measure "GET /static/css/dash.css" "/static/css/dash.css"
measure "GET /info/config" "/info/config"
