#!/usr/bin/env bash
# The main process without a display: it starts the web service as a second process, prints the
# link, and on SIGTERM ends the web service and itself.
set -u
exe="$1"
home="$(mktemp -d)"
out="$home/out"
trap 'rm -rf "$home"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$exe" --port 0 >"$out" 2>&1 &
main=$!
port=""
for _ in $(seq 1 200); do
  port="$(sed -n 's|^serving http://127.0.0.1:\([0-9]*\)/$|\1|p' "$out")"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "web service did not start"; cat "$out"; exit 1; }
grep -q "No display" "$out" || { echo "no link printed"; cat "$out"; exit 1; }
code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")"
[ "$code" = 200 ] || { echo "index answered $code"; exit 1; }
kill -TERM "$main"
wait "$main"
rc=$?
[ "$rc" = 0 ] || { echo "main process ended with $rc"; exit 1; }
if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
  echo "web service still answers after the main process ended"; exit 1
fi
echo "ok"
