# The x86-64 instruction-set level the code is compiled for. The filter's dense products run
# about twice as fast with AVX2 and FMA, so AUTO takes x86-64-v3 when the building machine
# runs it, and the compiler's default otherwise. Set a level (x86-64, x86-64-v2, x86-64-v3,
# x86-64-v4) to build for other machines, or an empty value for the compiler's default.
set(MURVEX_X86_64_LEVEL AUTO CACHE STRING "x86-64 level to compile for: AUTO, empty, or a -march level name")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(level "${MURVEX_X86_64_LEVEL}")
  if(level STREQUAL "AUTO")
    include(CheckCXXSourceRuns)
    check_cxx_source_runs("int main() { return __builtin_cpu_supports(\"x86-64-v3\") ? 0 : 1; }"
      MURVEX_HOST_RUNS_X86_64_V3)
    if(MURVEX_HOST_RUNS_X86_64_V3)
      set(level x86-64-v3)
    else()
      set(level "")
    endif()
  endif()
  if(level)
    message(STATUS "murvex: compiling for ${level}")
    # Fused multiply-adds only where a kernel asks for them (the matrix products): every other
    # expression rounds as in a default build, so results and exact cases do not hang on the level.
    add_compile_options(-march=${level} -ffp-contract=off)
  endif()
endif()
