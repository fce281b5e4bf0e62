# CMake switches for a short cold build, shared by CI's builds (see cmake/MurvexBuildSpeed.cmake):
# combined library sources, precompiled headers, line tables only and the lld linker.
# Sourced by scripts/test.sh and scripts/test-threads.sh.
fast_build_flags=(-DMURVEX_UNITY_BUILD=ON -DMURVEX_PRECOMPILE_HEADERS=ON -DMURVEX_LINE_TABLES_ONLY=ON
  -DMURVEX_LINKER=lld)
