# Each module is built in two flavours from one source list:
#  - <name>_matlab: the MATLAB MEX file (build/matlab/<name>.mexa64 on Linux),
#    linked against libmx/libmex (our stand-in unless VORN_MATLAB_LIBDIR names
#    real ones), exporting exactly mexFunction and mexfilerequiredapiversion;
#  - <name>_octave: the same sources against the installed Octave headers,
#    build/octave/<name>.mex.

set(VORN_MATLAB_LIBDIR "" CACHE PATH "Directory with MATLAB's libmx and libmex (empty: the stand-in)")

if(WIN32)
  set(VORN_MEX_SUFFIX ".mexw64")
elseif(APPLE AND CMAKE_SYSTEM_PROCESSOR MATCHES "arm64|aarch64")
  set(VORN_MEX_SUFFIX ".mexmaca64")
elseif(APPLE)
  set(VORN_MEX_SUFFIX ".mexmaci64")
else()
  set(VORN_MEX_SUFFIX ".mexa64")
endif()

set(VORN_OCTAVE_INCLUDE_DIRS "")
if(VORN_OCTAVE AND NOT WIN32 AND NOT APPLE)
  find_program(VORN_MKOCTFILE mkoctfile)
  if(VORN_MKOCTFILE)
    execute_process(COMMAND ${VORN_MKOCTFILE} -p OCTINCLUDEDIR
                    OUTPUT_VARIABLE _oct_inc OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(VORN_OCTAVE_INCLUDE_DIRS ${_oct_inc} ${_oct_inc}/..)
  else()
    message(STATUS "mkoctfile not found: the Octave modules are not built")
    set(VORN_OCTAVE OFF)
  endif()
endif()

# Reads the source list <dir>/sources.txt, the one place a module's or the
# engine's sources are written (scripts/build_vorn.m reads the same files):
# one path per line, relative to <dir>; blank lines and lines starting with
# # are skipped. A path ending in / names a folder whose library (the global
# property VORN_LIBRARY_<folder name>) goes to <out_libraries>; the other
# paths, made absolute, go to <out_sources>.
function(vorn_read_sources dir out_sources out_libraries)
  set(_list ${dir}/sources.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})
  file(STRINGS ${_list} _lines)
  set(_sources)
  set(_libraries)
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "" OR _line MATCHES "^#")
      continue()
    endif()
    if(_line MATCHES "/$")
      get_filename_component(_folder "${dir}/${_line}." DIRECTORY)
      get_filename_component(_folder "${_folder}" NAME)
      get_property(_library GLOBAL PROPERTY VORN_LIBRARY_${_folder})
      if(NOT _library)
        message(FATAL_ERROR "${_list}: no library for the folder ${_line}")
      endif()
      list(APPEND _libraries ${_library})
    else()
      get_filename_component(_path "${dir}/${_line}" ABSOLUTE)
      list(APPEND _sources ${_path})
    endif()
  endforeach()
  set(${out_sources} ${_sources} PARENT_SCOPE)
  set(${out_libraries} ${_libraries} PARENT_SCOPE)
endfunction()

# Fails the configuration if <target> could see a host: a link to libmx,
# libmex or Octave (directly or through a project library), the platform
# folder or Octave's headers among its include directories, or the Octave
# flavour's definition. Checked once every folder has been read, so links
# added later count too.
function(vorn_require_host_free target)
  # A deferred call reads its arguments when it runs, so the name is
  # written into it now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL _vorn_check_host_free ${target})")
endfunction()

function(_vorn_host_links target out)
  set(_found)
  get_target_property(_type ${target} TYPE)
  set(_props INTERFACE_LINK_LIBRARIES)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND _props LINK_LIBRARIES)
  endif()
  foreach(_prop IN LISTS _props)
    get_target_property(_links ${target} ${_prop})
    if(NOT _links)
      continue()
    endif()
    foreach(_link IN LISTS _links)
      if(_link MATCHES "^(mx|mex|vorn_host.*)$" OR _link MATCHES "(libmx|libmex|octave)")
        list(APPEND _found ${_link})
      elseif(TARGET ${_link} AND _link MATCHES "^vorn_")
        _vorn_host_links(${_link} _inner)
        list(APPEND _found ${_inner})
      endif()
    endforeach()
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(_vorn_check_host_free target)
  _vorn_host_links(${target} _links)
  if(_links)
    message(FATAL_ERROR "${target} must know no host, but links ${_links}")
  endif()
  get_target_property(_dirs ${target} INCLUDE_DIRECTORIES)
  if(_dirs)
    foreach(_dir IN LISTS _dirs)
      if(_dir STREQUAL "${PROJECT_SOURCE_DIR}/platform" OR _dir IN_LIST VORN_OCTAVE_INCLUDE_DIRS)
        message(FATAL_ERROR "${target} must know no host, but includes ${_dir}")
      endif()
    endforeach()
  endif()
  get_target_property(_defs ${target} COMPILE_DEFINITIONS)
  if(_defs AND _defs MATCHES "VORN_OCTAVE")
    message(FATAL_ERROR "${target} must know no host, but is built with ${_defs}")
  endif()
endfunction()

# Adds the host-free static library <target> from the sources.txt of the
# calling folder (the engine, the study core), under the name that other
# source lists give that folder (<folder>/). It is built with the project's
# flags and without exceptions (it throws nothing and is never unwound
# through, so a module never pulls in the C++ runtime's unwinder), exports
# its folder as include directory, hides its symbols, and must know no
# host.
function(vorn_add_host_free_library target)
  vorn_read_sources(${CMAKE_CURRENT_SOURCE_DIR} _sources _libraries)
  add_library(${target} STATIC ${_sources})
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_property(GLOBAL PROPERTY VORN_LIBRARY_${_folder} ${target})
  vorn_flags(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                              VISIBILITY_INLINES_HIDDEN ON)
  vorn_require_host_free(${target})
endfunction()

# Adds both flavours of module <name> from the sources.txt of the calling
# folder.
function(vorn_add_module name)
  vorn_read_sources(${CMAKE_CURRENT_SOURCE_DIR} sources libraries)

  # The help file <name>.m goes beside both flavours of the module.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.m)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${name}.m ${CMAKE_BINARY_DIR}/matlab/${name}.m COPYONLY)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${name}.m ${CMAKE_BINARY_DIR}/octave/${name}.m COPYONLY)
  endif()

  add_library(${name}_matlab MODULE ${sources})
  vorn_flags(${name}_matlab)
  target_include_directories(${name}_matlab PRIVATE ${PROJECT_SOURCE_DIR}/engine
                                                    ${PROJECT_SOURCE_DIR}/platform)
  target_link_libraries(${name}_matlab PRIVATE ${libraries})
  set_target_properties(${name}_matlab PROPERTIES
    PREFIX "" SUFFIX ${VORN_MEX_SUFFIX} OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/matlab
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/matlab
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(VORN_MATLAB_LIBDIR)
    find_library(_mx mx PATHS ${VORN_MATLAB_LIBDIR} NO_DEFAULT_PATH REQUIRED)
    find_library(_mex mex PATHS ${VORN_MATLAB_LIBDIR} NO_DEFAULT_PATH REQUIRED)
    target_link_libraries(${name}_matlab PRIVATE ${_mx} ${_mex})
  else()
    target_link_libraries(${name}_matlab PRIVATE mx mex)
  endif()
  if(WIN32)
    # The .def file names the only two exports; the GCC runtime is linked in,
    # so the module imports nothing but system DLLs and libmx/libmex.
    target_link_options(${name}_matlab PRIVATE -static-libgcc -static-libstdc++ -static
                        ${PROJECT_SOURCE_DIR}/platform/mex_exports.def)
    set_property(TARGET ${name}_matlab APPEND PROPERTY LINK_DEPENDS
                 ${PROJECT_SOURCE_DIR}/platform/mex_exports.def)
  elseif(APPLE)
    # A loadable bundle (CMake links MODULE libraries with -bundle) for one
    # architecture: .mexmaci64 on x86_64, .mexmaca64 on arm64. The release
    # it reports (0x2020a / 0x2024a) follows from the target in mex_api.h.
    set(_arch "${CMAKE_OSX_ARCHITECTURES}")
    if(NOT _arch)
      set(_arch "${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    list(LENGTH _arch _narch)
    if(NOT _narch EQUAL 1)
      message(FATAL_ERROR "Build the macOS modules for one architecture at a time "
                          "(CMAKE_OSX_ARCHITECTURES x86_64 or arm64), not '${_arch}'")
    endif()
    if(_arch MATCHES "^(arm64|aarch64)$")
      set(_arm64 ON)
      set_target_properties(${name}_matlab PROPERTIES SUFFIX ".mexmaca64")
    else()
      set(_arm64 OFF)
      set_target_properties(${name}_matlab PROPERTIES SUFFIX ".mexmaci64")
    endif()
    # Exactly the two entry points leave the bundle.
    target_link_options(${name}_matlab PRIVATE
      -Wl,-exported_symbols_list,${PROJECT_SOURCE_DIR}/platform/mex_exports.txt)
    set_property(TARGET ${name}_matlab APPEND PROPERTY LINK_DEPENDS
                 ${PROJECT_SOURCE_DIR}/platform/mex_exports.txt)
    # libmx and libmex are the ones already loaded in the MATLAB process:
    # looked up at load time, or weakly linked against a given MATLAB's
    # libraries. Never a hard dependency on the stand-in.
    set_property(TARGET ${name}_matlab PROPERTY LINK_LIBRARIES ${libraries})
    if(VORN_MATLAB_LIBDIR)
      target_link_options(${name}_matlab PRIVATE -Wl,-weak_library,${_mx} -Wl,-weak_library,${_mex})
    else()
      target_link_options(${name}_matlab PRIVATE -Wl,-undefined,dynamic_lookup)
    endif()
    # On arm64 MATLAB reads the versioning manifest from __TEXT,us_resources.
    if(_arm64)
      set(_zip_dir ${CMAKE_BINARY_DIR}/macos)
      if(NOT TARGET vorn_macos_manifest)
        find_package(Python3 COMPONENTS Interpreter REQUIRED)
        set(_zips ${_zip_dir}/vornmap_us_resources.zip ${_zip_dir}/vornstack_us_resources.zip
                  ${_zip_dir}/vornfit_us_resources.zip ${_zip_dir}/vornperm_us_resources.zip
                  ${_zip_dir}/vornperm_merge_us_resources.zip)
        add_custom_command(OUTPUT ${_zips}
          COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/macos-manifest
                  ${CMAKE_BINARY_DIR}
          DEPENDS ${PROJECT_SOURCE_DIR}/scripts/macos-manifest
          COMMENT "Writing the macOS arm64 versioning manifests" VERBATIM)
        add_custom_target(vorn_macos_manifest DEPENDS ${_zips})
      endif()
      set(_zip ${_zip_dir}/${name}_us_resources.zip)
      add_dependencies(${name}_matlab vorn_macos_manifest)
      target_link_options(${name}_matlab PRIVATE -Wl,-sectcreate,__TEXT,us_resources,${_zip})
      set_property(TARGET ${name}_matlab APPEND PROPERTY LINK_DEPENDS ${_zip})
    endif()
    # An ad-hoc signature, renewed after every link (arm64 will not load an
    # unsigned bundle; the linker's own signature is replaced).
    find_program(VORN_CODESIGN codesign)
    if(VORN_CODESIGN)
      add_custom_command(TARGET ${name}_matlab POST_BUILD
        COMMAND ${VORN_CODESIGN} --force --sign - $<TARGET_FILE:${name}_matlab>
        VERBATIM)
    endif()
  else()
    # Only the two entry points leave the module, under the "MEX" version;
    # the C++ runtime is linked in and hidden so it can never clash with the
    # host's.
    target_link_options(${name}_matlab PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/platform/mex_exports.map
      -Wl,-z,defs -static-libstdc++ -static-libgcc)
    set_property(TARGET ${name}_matlab APPEND PROPERTY LINK_DEPENDS
                 ${PROJECT_SOURCE_DIR}/platform/mex_exports.map)
  endif()

  if(VORN_OCTAVE)
    add_library(${name}_octave MODULE ${sources})
    vorn_flags(${name}_octave)
    target_compile_definitions(${name}_octave PRIVATE VORN_OCTAVE=1)
    target_include_directories(${name}_octave PRIVATE ${PROJECT_SOURCE_DIR}/engine
                                                      ${PROJECT_SOURCE_DIR}/platform)
    target_include_directories(${name}_octave SYSTEM PRIVATE ${VORN_OCTAVE_INCLUDE_DIRS})
    target_link_libraries(${name}_octave PRIVATE ${libraries} Threads::Threads)
    set_target_properties(${name}_octave PROPERTIES
      PREFIX "" SUFFIX ".mex" OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/octave
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
endfunction()
