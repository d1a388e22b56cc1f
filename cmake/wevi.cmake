# Small helpers shared by every area: warnings, sanitizers, modules, tests,
# benchmarks and fuzz targets.

# One sanitizer build serves the unit tests and the fuzz targets: with
# WEVI_FUZZ every library also gets libFuzzer's coverage hooks, which the
# test programs carry unused.
if(WEVI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(WEVI_FUZZ)
  if(NOT WEVI_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WEVI_FUZZ needs clang and WEVI_SANITIZE")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A precompiled header without its build time inside, so that ccache can
# reuse what was built with it (scripts/check sets the matching sloppiness).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -fno-pch-timestamp)
endif()

# Static libraries as thin archives: they name their objects instead of
# holding copies, which saves a second copy of every object file on disk.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# An area that sets WEVI_UNITY before adding its modules has each library
# compiled as unity sources of a few files each: src/proto does, since its
# record sources share their heavy headers and codec instantiations, which is
# most of their compile time (a third of it for a module of record files).
# Such sources keep file-level names (aliases, constants, helpers in unnamed
# namespaces) distinct across their module.
set(WEVI_UNITY_BATCH 8)

function(wevi_warnings target)
  # g++ 12 reports false "may be used uninitialized" (std::variant and
  # std::expected moves) and "array bounds" (inlined std::string appends)
  # at -O2; the sanitizer build catches the real ones.
  # Warnings are errors with the compiler the project is built with; the
  # clang fuzz build only reports them.
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<CXX_COMPILER_ID:GNU>:-Werror -Wno-maybe-uninitialized -Wno-array-bounds>)
endfunction()

# wevi_module(<name> DIR <dir> [DEPS <targets...>])
# One static library built from every .cpp in <dir> (not recursive). Headers sit
# beside the sources and are included as "<area>/<module>/<file>.hpp".
function(wevi_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  if(NOT sources)
    # A module being written has no source yet; don't stop the other modules.
    message(WARNING "module ${name} has no sources yet; skipped")
    return()
  endif()
  add_library(${name} STATIC ${sources})
  if(WEVI_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${WEVI_UNITY_BATCH})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  wevi_warnings(${name})
endfunction()

# wevi_test(<name> DIR <dir> [DEPS <targets...>])
# One GoogleTest executable from every .cpp in <dir>, registered with CTest.
function(wevi_test name)
  cmake_parse_arguments(T "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(NOT sources)
    message(WARNING "test ${name} has no sources yet; skipped")
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The sources of a test program share their heavy headers and most of their
  # instantiations (GoogleTest and gmock, the test hosts and controllers,
  # Asio's coroutine machinery): compiled as unity sources they cost a quarter
  # of what they cost one by one. Test files keep file-level names distinct
  # across their program. GoogleTest comes first in every unity source, ahead
  # of headers (X11's) whose macros would break it; g++ flags a test file's
  # internal types in coroutine frames once the file is included rather than
  # compiled alone.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${WEVI_UNITY_BATCH})
  target_compile_options(${name} PRIVATE -include gtest/gtest.h $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # Test bodies are built for compile speed; the libraries they test keep the
  # build's optimisation (and, under WEVI_FUZZ, the fuzzers' coverage hooks).
  if(WEVI_SANITIZE)
    target_compile_options(${name} PRIVATE -O0 $<$<BOOL:${WEVI_FUZZ}>:-fno-sanitize=fuzzer-no-link>)
  else()
    target_compile_options(${name} PRIVATE -O1)
  endif()
  wevi_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# wevi_bench(<name> SOURCES <files...> [DEPS <targets...>])
function(wevi_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  wevi_warnings(${name})
endfunction()

# wevi_fuzz(<name> SOURCES <files...> [DEPS <targets...>]); clang's libFuzzer.
function(wevi_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# Adds every immediate subdirectory of the current one that has a CMakeLists.txt,
# so that each module owns its own build file.
function(wevi_add_module_dirs)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
