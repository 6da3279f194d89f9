#!/usr/bin/env bash
# Web-service throughput beside nginx with one worker, in one run: wrk GETs of the same static
# files (static/js/dash.js, about 10 KB, and a generated 20 KB file) from both servers at 1, 4, 16
# and 64 connections, rounds alternating between the two. Every run's rate, median latency and
# CPU per request (from /proc/<pid>/stat before and after the run) is printed as it ends, then
# each connection count's ratios; then GET "/info/config" (a route on the handler pool) of the
# service alone. Not a test: it prints the figures and fails only when a server or wrk cannot run.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/web/web_wrk.sh [--help] [path of kovadash]

Serves one copy of the program's static folder (plus a generated 20 KB file) from the web
service ("kovadash serve", under a temporary HOME) and from nginx with one worker, and runs the
same wrk load against both. Without a path the first built kovadash below build/ is used.
Both servers and their peers are stopped on every exit (Ctrl+C included).

Environment:
  BENCH_DURATION     wrk -d per run (default 5s)
  BENCH_ROUNDS       rounds per connection count, alternating which server goes first (default 1)
  BENCH_CONNECTIONS  the connection counts (default "1 4 16 64")
  BENCH_SERVER_CPUS  taskset CPU list for both servers (default: not pinned)
  BENCH_WRK_CPUS     taskset CPU list for wrk (default: not pinned)
  KOVADASH_PROGRAM_DIR  program folder to serve from (default: the source tree)
Columns: rates in requests/s, ratio = kovadash / nginx (above 1: kovadash faster), p50 latency,
CPU per request in microseconds (user + system of every thread of the server), cpu ratio =
kovadash / nginx (below 1: kovadash spends less).
EOF
}

exe=""
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -*) echo "unknown option $arg" >&2; usage >&2; exit 2 ;;
    *) exe="$arg" ;;
  esac
done

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if [ -z "$exe" ]; then
  for candidate in "$root"/build/*/dashboard/kovadash "$root"/build*/dashboard/kovadash; do
    if [ -x "$candidate" ]; then exe="$candidate"; break; fi
  done
fi
if [ -z "$exe" ] || [ ! -x "$exe" ]; then
  echo "no built kovadash was found" >&2
  usage >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/install-deps.sh installs nginx-light)" >&2; exit 2; }

duration="${BENCH_DURATION:-5s}"
rounds="${BENCH_ROUNDS:-1}"
counts="${BENCH_CONNECTIONS:-1 4 16 64}"
source_dir="${KOVADASH_PROGRAM_DIR:-$root}"
[ -f "$source_dir/static/js/dash.js" ] || { echo "missing $source_dir/static/js/dash.js" >&2; exit 2; }
pin_server=()
pin_wrk=()
[ -n "${BENCH_SERVER_CPUS:-}" ] && pin_server=(taskset -c "$BENCH_SERVER_CPUS")
[ -n "${BENCH_WRK_CPUS:-}" ] && pin_wrk=(taskset -c "$BENCH_WRK_CPUS")

work="$(mktemp -d "${TMPDIR:-/tmp}/kovadash-bench-web.XXXXXX")"
service_pid=""
nginx_pid=""
# Stops both servers (nginx's workers too) and removes the temporary folder; runs on every exit.
cleanup() {
  local pid kids
  for pid in "$service_pid" "$nginx_pid"; do
    [ -n "$pid" ] || continue
    kids="$(pgrep -P "$pid" || true)"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # shellcheck disable=SC2086
    [ -n "$kids" ] && kill -9 $kids 2>/dev/null || true
  done
  service_pid=""
  nginx_pid=""
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# One program folder for both servers: the data folders of the source (linked) and a copy of its
# static folder with the generated 20 KB file, so both serve the very same bytes.
program_dir="$work/program"
mkdir -p "$program_dir"
for entry in "$source_dir"/*; do
  name="$(basename "$entry")"
  [ "$name" = static ] || [ "$name" = build ] || ln -s "$entry" "$program_dir/$name"
done
cp -r "$source_dir/static" "$program_dir/static"
mkdir -p "$program_dir/static/bench"
while [ "$(stat -c %s "$program_dir/static/bench/file20k.js" 2>/dev/null || echo 0)" -lt 20480 ]; do
  cat "$source_dir/static/js/dash.js" >>"$program_dir/static/bench/file20k.js"
done
truncate -s 20480 "$program_dir/static/bench/file20k.js"
files="/static/js/dash.js /static/bench/file20k.js"

# The service runs under its own HOME so the benchmark never touches the user's data folder.
mkdir -p "$work/home"
mkfifo "$work/out"
HOME="$work/home" KOVADASH_PROGRAM_DIR="$program_dir" \
  "${pin_server[@]}" "$exe" serve --port 0 --cmds-port 0 --addr 127.0.0.1 --exe-dir "$program_dir" \
  >"$work/out" 2>"$work/err" &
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
"${pin_server[@]}" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" \
  -c "$work/nginx/nginx.conf" "${nginx_user_opt[@]}" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
for _ in $(seq 100); do
  if curl -sf -o /dev/null "$nginx_url/static/js/dash.js"; then break; fi
  sleep 0.1
done
curl -sf -o /dev/null "$nginx_url/static/js/dash.js" || { echo "nginx did not start:" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }
# Like with like: both answer 200 with the same body for every file.
for f in $files; do
  a="$(curl -sf "$url$f" | md5sum)" || { echo "the service does not serve $f" >&2; exit 1; }
  b="$(curl -sf "$nginx_url$f" | md5sum)" || { echo "nginx does not serve $f" >&2; exit 1; }
  [ "$a" = "$b" ] || { echo "the servers send different bodies for $f" >&2; exit 1; }
done

# CPU ticks (user + system, every thread) of the given processes.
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
  local target="$1" c="$2" pids="$3" t before after report
  t=$(( c < 4 ? c : 4 ))
  before="$(ticks_of $pids)"
  report="$("${pin_wrk[@]}" wrk -t"$t" -c"$c" -d"$duration" --latency "$target")"
  after="$(ticks_of $pids)"
  if grep -q "Non-2xx\|Socket errors" <<<"$report"; then
    echo "  errors from $target: $(grep 'Non-2xx\|Socket errors' <<<"$report")" >&2
  fi
  local n rps p50
  n="$(awk '/requests in/ {print $1}' <<<"$report")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$report")"
  echo "$n $rps $p50 $(awk -v d=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.3f", d / hz}')"
}

echo "kovadash $exe at $url beside nginx (1 worker) at $nginx_url"
echo "wrk $duration per run, $rounds round(s) alternating; servers pinned to: ${BENCH_SERVER_CPUS:-none}, wrk to: ${BENCH_WRK_CPUS:-none}"
summary=()
for f in $files; do
  size="$(stat -c %s "$program_dir$f")"
  echo
  echo "GET $f ($size bytes)"
  for c in $counts; do
    n_req=0; n_cpu=0; n_rate=0; k_req=0; k_cpu=0; k_rate=0; n_p50=""; k_p50=""
    for r in $(seq "$rounds"); do
      # Alternate which server goes first, so neither always gets the warmer machine.
      for who in $( [ $((r % 2)) = 1 ] && echo "nginx kovadash" || echo "kovadash nginx" ); do
        if [ "$who" = nginx ]; then
          read -r req rate p50 cpu < <(run_wrk "$nginx_url$f" "$c" "$(nginx_pids)")
          n_req=$((n_req + req)); n_rate="$(awk -v a="$n_rate" -v b="$rate" 'BEGIN {print a + b}')"
          n_cpu="$(awk -v a="$n_cpu" -v b="$cpu" 'BEGIN {print a + b}')"; n_p50="$p50"
        else
          read -r req rate p50 cpu < <(run_wrk "$url$f" "$c" "$service_pid")
          k_req=$((k_req + req)); k_rate="$(awk -v a="$k_rate" -v b="$rate" 'BEGIN {print a + b}')"
          k_cpu="$(awk -v a="$k_cpu" -v b="$cpu" 'BEGIN {print a + b}')"; k_p50="$p50"
        fi
        awk -v w="$who" -v c="$c" -v r="$r" -v rate="$rate" -v p="$p50" -v cpu="$cpu" -v q="$req" \
          'BEGIN { printf "  %3d conns, round %d, %-8s %10.0f req/s  p50 %8s  %7.1f us CPU/req\n",
                   c, r, w, rate, p, q ? cpu / q * 1e6 : 0 }'
      done
    done
    row="$(awk -v c="$c" -v r="$rounds" -v nr="$n_rate" -v kr="$k_rate" -v nq="$n_req" -v kq="$k_req" \
        -v nc="$n_cpu" -v kc="$k_cpu" -v np="$n_p50" -v kp="$k_p50" -v s="$size" 'BEGIN {
      ncpu = nq ? nc / nq * 1e6 : 0; kcpu = kq ? kc / kq * 1e6 : 0
      printf "%6d %5d  %12.0f %12.0f %6.2fx  %9s %9s  %10.1f %10.1f %6.2fx", s, c, nr / r, kr / r,
             nr ? kr / nr : 0, np, kp, ncpu, kcpu, ncpu ? kcpu / ncpu : 0 }')"
    echo "$row"
    summary+=("$row")
  done
done

echo
printf '%6s %5s  %12s %12s %7s  %9s %9s  %10s %10s %7s\n' bytes conns nginx_rps kovadash_rps ratio \
  nginx_p50 kd_p50 nginx_cpu kd_cpu ratio
printf '%s\n' "${summary[@]}"

report="$("${pin_wrk[@]}" wrk -t4 -c64 -d"$duration" --latency "$url/info/config")"
printf '\nGET /info/config (handler pool), 64 connections: %s req/s, p99 %s\n' \
  "$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")" "$(awk '$1 == "99%" {print $2}' <<<"$report")"
