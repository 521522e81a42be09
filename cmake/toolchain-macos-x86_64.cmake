# The macOS x86_64 MEX modules (.mexmaci64, release 0x2020a): Apple clang from the
# Xcode command-line tools, one architecture per build tree.
#   cmake -S . -B build-macos-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-macos-x86_64.cmake
# or, with the presets: cmake --workflow --preset macos-x86_64
set(CMAKE_OSX_ARCHITECTURES x86_64 CACHE STRING "Architecture of the macOS modules")
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.13 CACHE STRING "Oldest macOS the modules run on")

include(${CMAKE_CURRENT_LIST_DIR}/macos-compilers.cmake)
