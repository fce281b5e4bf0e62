#!/usr/bin/env bash
# Builds the threaded tests (names ending in "_thread_test", and the listed ones that start
# threads) under ThreadSanitizer in build/tsan and runs them. Only these: the rest of the suite
# gains nothing from it and would cost CI time.
# Usage: scripts/test-threads.sh [ninja -j value]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-$(nproc)}"
pattern='_thread_test$|^(util_thread_pool|cameras_frame_set|recording_recorder|recording_video_input|odometry_control|api_engine)_test$'

bash "$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1 -fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DMURVEX_BUILD_BENCH=OFF -DMURVEX_X86_64_LEVEL= \
  -DMURVEX_UNITY_BUILD=ON -DMURVEX_LINE_TABLES_ONLY=ON -DMURVEX_LINKER=lld -- murvex_parameters_generated
mapfile -t targets < <(ninja -C "$root/build/tsan" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): phony$/\1/p' \
  | grep -E "$pattern" | sort -u)
ninja -C "$root/build/tsan" -j "$jobs" "${targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
  ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -R "$pattern"
