#!/usr/bin/env bash
# Web-service throughput beside nginx with one worker, in one run: wrk GETs of the same 8.5 KB
# static file from both servers at 1, 4, 16 and 64 connections, rounds alternating between the
# two, printing both rates, their ratio and the CPU each server spent per request (from
# /proc/<pid>/stat before and after each run); then GET "/info/config" (a route on the handler
# pool) of the service alone. Not a test: it prints the figures and fails only when a server or
# wrk cannot run.
#
#   bench/web/web_wrk.sh [path of kovadash]
# Environment: BENCH_DURATION (wrk -d per run, default 5s), BENCH_ROUNDS (default 1),
#              BENCH_CONNECTIONS (the connection counts, default "1 4 16 64").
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
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/install-deps.sh installs nginx-light)" >&2; exit 2; }

duration="${BENCH_DURATION:-5s}"
rounds="${BENCH_ROUNDS:-1}"
counts="${BENCH_CONNECTIONS:-1 4 16 64}"
program_dir="${KOVADASH_PROGRAM_DIR:-$root}"
file_path="/static/js/dash.js"
[ -f "$program_dir$file_path" ] || { echo "missing $program_dir$file_path" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kovadash-bench-web.XXXXXX")"
service_pid=""
nginx_pid=""
cleanup() {
  for pid in "$service_pid" "$nginx_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The service runs under its own HOME so the benchmark never touches the user's data folder.
mkdir -p "$work/home"
mkfifo "$work/out"
HOME="$work/home" KOVADASH_PROGRAM_DIR="$program_dir" \
  "$exe" serve --port 0 --cmds-port 0 --addr 127.0.0.1 >"$work/out" 2>"$work/err" &
service_pid=$!
url=""
if read -r -t 30 line <"$work/out"; then
  url="$(sed -n 's|^serving \(http://[^ ]*\)/$|\1|p' <<<"$line")"
fi
if [ -z "$url" ]; then
  echo "the service did not start; its error output:" >&2
  cat "$work/err" >&2
  exit 1
fi
exec 3<"$work/out"  # keep the service's output drained

# nginx from the temporary folder, with its own configuration, one worker, on a free port.
nginx_port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /static/ { alias $program_dir/static/; }
  }
}
EOF
nginx_user_opt=()
if [ "$(id -u)" = 0 ]; then nginx_user_opt=(-g "user $(id -un);"); fi
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
  "${nginx_user_opt[@]}" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
for _ in $(seq 100); do
  if curl -sf -o /dev/null "$nginx_url$file_path"; then break; fi
  sleep 0.1
done
curl -sf -o /dev/null "$nginx_url$file_path" || { echo "nginx did not start:" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }
curl -sf -o /dev/null "$url$file_path" || { echo "the service does not serve $file_path" >&2; exit 1; }

# CPU ticks (user + system) of a process and its children threads; for nginx master + worker.
ticks_of() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
hz="$(getconf CLK_TCK)"

# One wrk run against a server; prints "<requests> <req/s> <p50> <cpu seconds>".
run_wrk() {
  local base="$1" c="$2" pids="$3" t before after report
  t=$(( c < 4 ? c : 4 ))
  before="$(ticks_of $pids)"
  report="$(wrk -t"$t" -c"$c" -d"$duration" --latency "$base$file_path")"
  after="$(ticks_of $pids)"
  if grep -q "Non-2xx\|Socket errors" <<<"$report"; then
    echo "  errors from $base: $(grep 'Non-2xx\|Socket errors' <<<"$report")" >&2
  fi
  local n rps p50
  n="$(awk '/requests in/ {print $1}' <<<"$report")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$report")"
  echo "$n $rps $p50 $(awk -v d=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.3f", d / hz}')"
}

echo "GET $file_path ($(stat -c %s "$program_dir$file_path") bytes): kovadash at $url beside nginx, 1 worker, at $nginx_url"
echo "wrk $duration per run, $rounds round(s) alternating; CPU per request in microseconds"
printf '%5s  %12s %12s %7s  %9s %9s  %10s %10s %7s\n' conns nginx_rps kovadash_rps ratio nginx_p50 kd_p50 nginx_cpu kd_cpu ratio
for c in $counts; do
  n_req=0; n_cpu=0; n_rate=0; k_req=0; k_cpu=0; k_rate=0; n_p50=""; k_p50=""
  for r in $(seq "$rounds"); do
    # Alternate which server goes first, so neither always gets the warmer machine.
    for who in $( [ $((r % 2)) = 1 ] && echo "nginx kovadash" || echo "kovadash nginx" ); do
      if [ "$who" = nginx ]; then
        read -r req rate p50 cpu < <(run_wrk "$nginx_url" "$c" "$(nginx_pids)")
        n_req=$((n_req + req)); n_rate="$(awk -v a="$n_rate" -v b="$rate" 'BEGIN {print a + b}')"
        n_cpu="$(awk -v a="$n_cpu" -v b="$cpu" 'BEGIN {print a + b}')"; n_p50="$p50"
      else
        read -r req rate p50 cpu < <(run_wrk "$url" "$c" "$service_pid")
        k_req=$((k_req + req)); k_rate="$(awk -v a="$k_rate" -v b="$rate" 'BEGIN {print a + b}')"
        k_cpu="$(awk -v a="$k_cpu" -v b="$cpu" 'BEGIN {print a + b}')"; k_p50="$p50"
      fi
    done
  done
  awk -v c="$c" -v r="$rounds" -v nr="$n_rate" -v kr="$k_rate" -v nq="$n_req" -v kq="$k_req" \
      -v nc="$n_cpu" -v kc="$k_cpu" -v np="$n_p50" -v kp="$k_p50" 'BEGIN {
    ncpu = nq ? nc / nq * 1e6 : 0; kcpu = kq ? kc / kq * 1e6 : 0
    printf "%5d  %12.0f %12.0f %6.2fx  %9s %9s  %10.1f %10.1f %6.2fx\n", c, nr / r, kr / r,
           nr ? kr / nr : 0, np, kp, ncpu, kcpu, ncpu ? kcpu / ncpu : 0 }'
done

report="$(wrk -t4 -c64 -d"$duration" --latency "$url/info/config")"
printf 'GET /info/config (handler pool), 64 connections: %s req/s, p99 %s\n' \
  "$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")" "$(awk '$1 == "99%" {print $2}' <<<"$report")"
