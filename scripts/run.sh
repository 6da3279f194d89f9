#!/usr/bin/env bash
# Installs what is needed, builds the program and starts the dashboard on 127.0.0.1:8444.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release kovadash
exec build/release/dashboard/kovadash "$@"
