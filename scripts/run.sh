#!/usr/bin/env bash
# Builds the program and runs it; arguments are passed on (the first names
# the server's settings file).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DQB_WERROR=ON -DQB_SANITIZE=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/utility/qbprepare ]; then
  exec build/release/utility/qbprepare "$@"
fi
echo "Built the engine libraries; the program needs FLTK (scripts/deps.sh installs it)."
