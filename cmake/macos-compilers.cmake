# Apple clang for the macOS toolchain files: the compilers of the active
# Xcode (xcrun), else whatever clang is on the path. Included by
# toolchain-macos-arm64.cmake and toolchain-macos-x86_64.cmake after they set
# the architecture and deployment target.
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
