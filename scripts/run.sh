#!/usr/bin/env bash
# Installs what is missing, builds the command-line program and runs it with the given
# arguments: it reads the configuration given as -key=value arguments and reports it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- murvex-config >&2
exec "$root/build/release/tools/murvex-config" "$@"
