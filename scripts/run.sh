#!/usr/bin/env bash
# Installs what is missing, builds the replay program and runs it.
#
#   bash scripts/run.sh                  replays data/sample-recording into build/run/sample-outputs.jsonl
#   bash scripts/run.sh -i=FOLDER -o=OUT.jsonl [-key=value ...]
#                                        passes every argument to the replay program unchanged
#
# Relative paths in the arguments are taken from the caller's working directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- murvex-replay >&2
program="$root/build/release/tools/murvex-replay"
if [ $# -gt 0 ]; then
  exec "$program" "$@"
fi

recording="$root/data/sample-recording"
outputs="$root/build/run/sample-outputs.jsonl"
mkdir -p "$(dirname "$outputs")"
"$program" -i="$recording" -o="$outputs"
echo "Outputs of the sample recording: $outputs"
echo "Score them against its ground truth with (Debian's interpreter, which has NumPy):"
echo "  /usr/bin/python3 $(dirname "$root")/shared/tools/vio-sim/evaluate.py $recording $outputs --align yaw"
