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

# mold links the large test programs in about a tenth of the time of GNU ld.
find_program(WEVI_MOLD mold)
if(WEVI_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Every function in a section of its own, so that the linker can keep those run
# at start-up (the static initialisers, in ".text.startup") together: a start of
# the program then touches a few pages of its code instead of about one per
# module (`wevi-remote --version`: 62 fewer page faults, 12 % less time).
add_compile_options(-ffunction-sections)
add_link_options(-Wl,-z,keep-text-section-prefix)

# wevi_link_program(<target> [EXPORTING <wanted> <list>])
# Links <target> through cmake/link_program.sh, so that it opens libssl and
# libcrypto at its first call into them instead of at its start: a command
# that uses no TLS nor OpenSSL's crypto never maps them, and Debian builds
# both with immediate binding (about 3,650 slots bound, 140 page faults of a
# plain `--version`). Its first link, with them, tells which of their
# functions it calls; the second, without them, gives it a trampoline for
# each (src/proto/dynlib/on_demand.hpp). It opens them by soname, so libcurl,
# which links them, shares the one copy and the TLS contexts handed between
# the two. With EXPORTING, it exports those of the names in <wanted> (one a
# line) that it defines; <list> gets them.
function(wevi_link_program target)
  cmake_parse_arguments(L "" "" "EXPORTING" ${ARGN})
  if(L_EXPORTING)
    list(GET L_EXPORTING 0 wanted)
    list(GET L_EXPORTING 1 exports)
  else()
    set(wanted ${CMAKE_CURRENT_BINARY_DIR}/${target}.wanted)
    set(exports ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
    file(TOUCH ${wanted})
  endif()
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER sh ${PROJECT_SOURCE_DIR}/cmake/link_program.sh
    ${CMAKE_NM} ${CMAKE_READELF} ${wanted} ${exports}
    ${OPENSSL_SSL_LIBRARY} libssl3 ${OPENSSL_CRYPTO_LIBRARY} libssl3 --)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${wanted}
    ${PROJECT_SOURCE_DIR}/cmake/link_program.sh ${PROJECT_SOURCE_DIR}/cmake/on_demand_layer.sh)
  # The layer's stub calls the binder.
  target_link_libraries(${target} PRIVATE wevi_proto_dynlib)
endfunction()

# Static libraries as thin archives: they name their objects instead of
# holding copies, which saves a second copy of every object file on disk.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Every library and test program is compiled as unity sources of up to
# WEVI_UNITY_BATCH files: the sources of one module share their heavy headers
# (Asio, nlohmann, GoogleTest) and most of their template instantiations
# (coroutine frames, the record kit's codecs), which are otherwise compiled
# and optimised once per file; a module of 14 coroutine sources costs less
# than half of what it costs file by file. Such sources keep file-level names
# (helpers in unnamed namespaces, aliases, constants) distinct across their
# module. WEVI_UNITY=OFF compiles file by file, for quick rebuilds of one
# file while working on it.
option(WEVI_UNITY "Compile each module and test program as unity sources" ON)
set(WEVI_UNITY_BATCH 16 CACHE STRING "Sources per unity source")

function(wevi_unity target)
  if(WEVI_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${WEVI_UNITY_BATCH})
  endif()
endfunction()

function(wevi_warnings target)
  # With WEVI_WERROR (the check's release build) warnings in our code are
  # errors. libstdc++ 12's stable sorts call its own get_temporary_buffer,
  # which it marks deprecated under C++23: clang reports that from inside the
  # library, where no change of ours can remove it, so it stays a warning.
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<BOOL:${WEVI_WERROR}>:-Werror -Wno-error=deprecated-declarations>)
endfunction()

# wevi_module(<name> DIR <dir> [COMPUTE] [DEPS <targets...>])
# One static library built from every .cpp in <dir> (not recursive). Headers sit
# beside the sources and are included as "<area>/<module>/<file>.hpp".
# COMPUTE marks a module whose work is computation (hashing, encoding,
# parsing): the sanitizer build, otherwise at -O0 for compile speed, keeps it
# at -O1, since its loops and intrinsics run ten times slower at -O0.
function(wevi_module name)
  cmake_parse_arguments(M "COMPUTE" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  if(NOT sources)
    # A module being written has no source yet; don't stop the other modules.
    message(WARNING "module ${name} has no sources yet; skipped")
    return()
  endif()
  add_library(${name} STATIC ${sources})
  wevi_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(M_COMPUTE AND WEVI_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)
  endif()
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
  wevi_unity(${name})
  # GoogleTest comes first in every source, ahead of headers (X11's) whose
  # macros would break it.
  target_compile_options(${name} PRIVATE -include gtest/gtest.h)
  # Test bodies are built for compile speed, at -O0 (clang takes more than twice as
  # long over a test program's unity source at -O1); the libraries they test keep the
  # build's optimisation (and, under WEVI_FUZZ, the fuzzers' coverage hooks, which the
  # test programs carry unused).
  if(WEVI_SANITIZE)
    target_compile_options(${name} PRIVATE $<$<BOOL:${WEVI_FUZZ}>:-fno-sanitize=fuzzer-no-link>)
  else()
    target_compile_options(${name} PRIVATE -O0)
  endif()
  wevi_warnings(${name})
  # test_reaper ends whatever the program leaves running, also when it crashes.
  add_test(NAME ${name} COMMAND $<TARGET_FILE:test_reaper> $<TARGET_FILE:${name}>)
  # The limit only ends a hung program: the programs with real peers (node's MCP inspector
  # alone took 390 s of one) ran past 600 s under a parallel run on a busy machine.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
endfunction()

# wevi_bench(<name> SOURCES <files...> [DEPS <targets...>])
function(wevi_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  wevi_warnings(${name})
endfunction()

# clang's libFuzzer targets are built into a few programs, wevi_fuzz_<group>, each compiled as
# unity sources: a group's targets share their heavy headers (Asio, nlohmann, the record kit)
# and one link. Each program runs the target it is started as (fuzz/support/fuzz_target.hpp).
# libFuzzer scans and clears every coverage counter linked into a program after each input, so
# a group holds targets over the same libraries: a fast parser never carries a server's counters.
# wevi_fuzz_program(<group>) makes wevi_fuzz_<group>, with the entry points that choose the
# target; wevi_fuzz(<name> GROUP <group> SOURCES <files...> [DEPS <targets...>]
# [INCLUDES <dirs...>]) adds one target's sources, libraries and include directories to that
# program and makes <name>, a link to it in the target's build folder (built by <name>_link).
function(wevi_fuzz_program group)
  set(program wevi_fuzz_${group})
  add_executable(${program} ${PROJECT_SOURCE_DIR}/fuzz/support/fuzz_targets.cpp)
  wevi_unity(${program})
  target_compile_options(${program} PRIVATE -fsanitize=fuzzer)
  target_link_options(${program} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
endfunction()

function(wevi_fuzz name)
  cmake_parse_arguments(F "" "GROUP" "SOURCES;DEPS;INCLUDES" ${ARGN})
  set(program wevi_fuzz_${F_GROUP})
  if(NOT TARGET ${program})
    message(FATAL_ERROR "${name}: no fuzz program for group \"${F_GROUP}\" (wevi_fuzz_program in fuzz/CMakeLists.txt)")
  endif()
  target_sources(${program} PRIVATE ${F_SOURCES})
  target_link_libraries(${program} PRIVATE ${F_DEPS})
  target_include_directories(${program} PRIVATE ${F_INCLUDES})
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${program}> ${CMAKE_CURRENT_BINARY_DIR}/${name}
    DEPENDS ${program} VERBATIM)
  # The build target takes another name: Ninja names it by its folder and name, the link's path.
  add_custom_target(${name}_link ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_dependencies(fuzzers ${name}_link)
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

# wevi_asset_table(<target> FOLDER <dir> FUNCTION <name> [BUILT_BY <stamp>])
# A static library whose one source, generated by wevi_asset_table_gen when the
# program is built, holds every file of <dir> brotli-compressed, behind
# `const AssetTable& <name>()` (app/context/asset_table.hpp). A folder that a
# build step fills names that step's output file as BUILT_BY.
function(wevi_asset_table target)
  cmake_parse_arguments(A "" "FOLDER;FUNCTION;BUILT_BY" "" ${ARGN})
  if(A_BUILT_BY)
    set(files ${A_BUILT_BY})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${A_FOLDER}/*)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND wevi_asset_table_gen ${A_FOLDER} ${out} ${A_FUNCTION}
    DEPENDS wevi_asset_table_gen ${files}
    COMMENT "Asset table ${target} from ${A_FOLDER}" VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC wevi_zivara_app_lib_context)
endfunction()
