#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh <build-dir> [extra cmake arguments] [-- ninja targets]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$1"
shift
cmake_args=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  cmake_args+=("$1")
  shift
done
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/root}/.cache/murvex-ccache}"
# Paths relative to the clone, so that clones in other folders share the cache.
export CCACHE_BASEDIR="$root"
# Debug information would otherwise tie every object to its build folder.
export CCACHE_NOHASHDIR=1
# The locale is part of the cache key: fix it so every caller shares one cache.
export LC_ALL=C
# Lets precompiled headers be cached (their time stamps and macros would otherwise defeat it).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "${cmake_args[@]}" > "$build_dir.configure.log" 2>&1 \
  || { cat "$build_dir.configure.log"; exit 1; }
ninja -C "$build_dir" "${targets[@]}"
