#!/usr/bin/env bash
# The main process and its web service:
# - without a display it prints the link, and on SIGTERM ends the web service and itself;
# - with a DISPLAY naming no display, or only a WAYLAND_DISPLAY, it falls back to the same;
# - however the main process ends (SIGKILL included, with or without a window), the web
#   service ends with it;
# - two main processes run side by side, each handing its ports on to its own web service.
set -u
exe="$1"
home="$(mktemp -d)"
trap 'kill -9 ${xvfb:-} 2>/dev/null; rm -rf "$home"' EXIT
fail() { echo "$1"; [ -f "$out" ] && cat "$out"; exit 1; }

# start_main ENV... [-- OPTIONS...]: starts the main process under `env ENV...` with OPTIONS
# (default "--port 0 --cmds-port 0") and HOME (default $home); sets main, port and service.
start_main() {
  out="$home/out.$RANDOM"
  local envs=() opts=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  opts=("$@")
  [ ${#opts[@]} -gt 0 ] || opts=(--port 0 --cmds-port 0)
  env "${envs[@]}" HOME="${run_home:-$home}" "$exe" "${opts[@]}" >"$out" 2>&1 &
  main=$!
  port=""
  for _ in $(seq 1 400); do
    port="$(sed -n 's|^serving http://127.0.0.1:\([0-9]*\)/$|\1|p' "$out")"
    [ -n "$port" ] && break
    kill -0 "$main" 2>/dev/null || fail "main process ended early"
    sleep 0.05
  done
  [ -n "$port" ] || fail "web service did not start"
  service="$(pgrep -P "$main" | head -n 1)"
  [ -n "$service" ] || fail "no web-service child"
  code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")"
  [ "$code" = 200 ] || fail "index answered $code"
}

# wait_gone PID: the process has ended within a few seconds (checked every 50 ms).
wait_gone() {
  for _ in $(seq 1 100); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

expect_fallback() {
  for _ in $(seq 1 100); do
    grep -q "No display" "$out" && return 0
    sleep 0.05
  done
  fail "no link printed ($1)"
}

# 1. No display: the link printed names the port the web service took; SIGTERM ends both.
start_main -u DISPLAY -u WAYLAND_DISPLAY
expect_fallback "no display"
grep -q ": http://localhost:$port\$" "$out" || fail "the link printed does not name port $port"
kill -TERM "$main"
wait "$main"
rc=$?
[ "$rc" = 0 ] || fail "main process ended with $rc"
wait_gone "$service" || fail "web service still runs after the main process ended"
if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
  fail "web service still answers after the main process ended"
fi

# 2. A display that is not there, then only a Wayland display: the same fallback, and SIGKILL of
#    the main process ends the web service too.
for envs in "-u WAYLAND_DISPLAY DISPLAY=:4321" "-u DISPLAY WAYLAND_DISPLAY=wayland-4321"; do
  # shellcheck disable=SC2086
  start_main $envs
  expect_fallback "$envs"
  grep -q "serving" "$out" || fail "no web service ($envs)"
  kill -KILL "$main"
  wait "$main" 2>/dev/null
  wait_gone "$service" || fail "web service outlived a killed main process ($envs)"
done
grep -q "Unable to open display :4321" "$home"/out.* || fail "the display that failed is not named"

# 3. With a window on a virtual display: SIGKILL of the main process ends the web service. The
#    display ends when its last client leaves (as an X server resets then), so a main process
#    that looked at it on one connection and opened its window on another would find it gone.
if command -v Xvfb >/dev/null; then
  exec 3<> <(:)
  Xvfb -displayfd 3 -nolisten tcp -terminate >/dev/null 2>&1 &
  xvfb=$!
  disp=""
  for _ in $(seq 1 200); do
    read -r -t 0.05 disp <&3 && break
  done
  if [ -n "$disp" ]; then
    start_main -u WAYLAND_DISPLAY DISPLAY=":$disp"
    if grep -q "No display" "$out"; then fail "the virtual display was not used"; fi
    kill -KILL "$main"
    wait "$main" 2>/dev/null
    wait_gone "$service" || fail "web service outlived a killed main process with a window"
  else
    echo "Xvfb gave no display; window case skipped"
  fi
fi
# 4. Two dashboards side by side, each under its own HOME: one on a command-script port given
#    on the command line, the other on any free one. Each web service serves its pages with its
#    own service's port, which listens; SIGTERM ends each main process and its web service.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cmds_port_of() {
  curl -s "http://127.0.0.1:$1/1547-1-testing" | sed -n 's|.*ws://127.0.0.1:\([0-9]*\)/cmds/ieee1547.*|\1|p'
}
fixed="$(free_port)"
mkdir -p "$home/a" "$home/b"
run_home="$home/a" start_main -u DISPLAY -u WAYLAND_DISPLAY -- --port 0 --cmds-port "$fixed"
main_a=$main port_a=$port service_a=$service out_a=$out
run_home="$home/b" start_main -u DISPLAY -u WAYLAND_DISPLAY -- --port 0 --cmds-port 0
main_b=$main port_b=$port service_b=$service out_b=$out
[ "$port_a" != "$port_b" ] || fail "both web services on port $port_a"
cmds_a="$(cmds_port_of "$port_a")"
cmds_b="$(cmds_port_of "$port_b")"
[ "$cmds_a" = "$fixed" ] || fail "first dashboard names command-script port '$cmds_a', not $fixed"
[ -n "$cmds_b" ] && [ "$cmds_b" != 0 ] && [ "$cmds_b" != "$fixed" ] && [ "$cmds_b" != 9444 ] ||
  fail "second dashboard names command-script port '$cmds_b'"
for p in "$cmds_a" "$cmds_b"; do
  (exec 5<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || fail "no command-script service on port $p"
done
for h in a b; do
  if grep -rqs "Error starting command script server" "$home/$h"; then
    fail "a command-script service did not start ($h)"
  fi
done
for pair in "$main_a $service_a $port_a $out_a" "$main_b $service_b $port_b $out_b"; do
  read -r m s p o <<<"$pair"
  out="$o"
  grep -q "No display" "$out" || fail "no link printed (side by side)"
  kill -TERM "$m"
  wait "$m" || fail "main process $m ended with $?"
  wait_gone "$s" || fail "web service $s still runs after its main process ended"
done

echo "ok"
