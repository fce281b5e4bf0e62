# Every third-party package in one place, so each area only names targets.
find_package(Threads REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.9 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc features2d calib3d video imgcodecs)
find_package(Boost 1.74 REQUIRED)
find_package(absl REQUIRED)
if(MURVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MURVEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# OpenCV's CMake package exports plain library names; wrap them in one target.
if(NOT TARGET murvex_opencv)
  add_library(murvex_opencv INTERFACE)
  target_include_directories(murvex_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(murvex_opencv INTERFACE ${OpenCV_LIBS})
endif()

# The Python module: Debian's interpreter (scripts/build.sh passes -DPython3_EXECUTABLE).
option(MURVEX_BUILD_PYTHON "Build the Python module" ON)
if(MURVEX_BUILD_PYTHON)
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
  find_package(pybind11 2.10 CONFIG REQUIRED)
endif()
