# The macOS arm64 MEX modules (.mexmaca64, release 0x2024a): Apple clang from the
# Xcode command-line tools, one architecture per build tree.
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-macos-arm64.cmake
# or, with the presets: cmake --workflow --preset macos-arm64
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "Architecture of the macOS modules")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS the modules run on")

include(${CMAKE_CURRENT_LIST_DIR}/macos-compilers.cmake)
