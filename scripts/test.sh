#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
jobs="$(nproc)"

# Every build here takes the compiler's default instruction set (not the x86-64-v3 a plain
# build picks on a machine that runs it), so that one compiler cache serves every machine.
level=(-DMURVEX_X86_64_LEVEL=)
# A cold build on two cores stays well under the CI budget with these (cmake/MurvexBuildSpeed.cmake).
fast=(-DMURVEX_UNITY_BUILD=ON -DMURVEX_COMBINE_TESTS=ON -DMURVEX_PRECOMPILE_HEADERS=ON -DMURVEX_LINE_TABLES_ONLY=ON
  -DMURVEX_LINKER=lld)

echo "== normal build ($(date -u +%T))"
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${level[@]}" "${fast[@]}"
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"

echo "== SDK package: install, then build the example against the installed tree only ($(date -u +%T))"
rm -rf "$root/build/sdk-install" "$root/build/sdk-example"
cmake --install "$root/build/release" --prefix "$root/build/sdk-install"
cmake -S "$root/examples/sdk_example" -B "$root/build/sdk-example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/build/sdk-install"
ninja -C "$root/build/sdk-example"
"$root/build/sdk-example/sdk_example"
"$root/build/sdk-example/sdk_example" --slam
rm -rf "$root/build/mapper-example"
cmake -S "$root/examples/mapper_example" -B "$root/build/mapper-example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/build/sdk-install"
ninja -C "$root/build/mapper-example"
# Key frames with stereo depth, so that the outputs carry point clouds.
"$root/build/mapper-example/mapper_example" "$root/build/release/sim/stereo_short" -keyframeCandidateInterval=2 \
  -keyframeDepthFrames=true -stereoDepthEnabled=true -useRectification=true

echo "== sanitizer build ($(date -u +%T))"
# Debug keeps the library assertions on; -O1 keeps the sanitized tests fast.
bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DMURVEX_SANITIZE=ON -DMURVEX_BUILD_BENCH=OFF "${level[@]}" "${fast[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

echo "== thread sanitizer build (threaded tests only) ($(date -u +%T))"
bash "$root/scripts/test-threads.sh" "$jobs"
echo "== done ($(date -u +%T))"
