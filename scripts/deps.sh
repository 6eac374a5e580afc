#!/usr/bin/env bash
# Installs, from Debian, whatever the build and the tests need and this
# machine lacks. Safe to run again: present packages are left alone.
set -euo pipefail
# clang, its fuzzer and sanitizer runtimes (libclang-rt-14-dev) and the
# symbolizer (llvm) serve the fuzzing build (scripts/fuzz.sh). SQLite and
# LMDB (found through pkg-config) are the benchmark's peers (bench/). FLTK
# draws the utility's window, in Liberation Sans where it is there; Xvfb and
# xauth give the GUI tests a display (scripts/test.sh runs them under
# xvfb-run), and libpng writes their screenshot.
packages=(cmake ninja-build g++ ccache libgtest-dev libbenchmark-dev clang libclang-rt-14-dev llvm
          pkg-config libsqlite3-dev liblmdb-dev libfltk1.3-dev fonts-liberation libpng-dev xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
