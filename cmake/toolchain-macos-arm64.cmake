# The macOS arm64 MEX modules (.mexmaca64, release 0x2024a): Apple clang from the
# Xcode command-line tools, one architecture per build tree.
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-macos-arm64.cmake
# or, with the presets: cmake --workflow --preset macos-arm64
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "Architecture of the macOS modules")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS the modules run on")

find_program(VORN_XCRUN xcrun)
if(VORN_XCRUN)
  execute_process(COMMAND ${VORN_XCRUN} --find clang OUTPUT_VARIABLE _vorn_cc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${VORN_XCRUN} --find clang++ OUTPUT_VARIABLE _vorn_cxx
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(_vorn_cc AND _vorn_cxx)
  set(CMAKE_C_COMPILER ${_vorn_cc})
  set(CMAKE_CXX_COMPILER ${_vorn_cxx})
else()
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
endif()
