# End to end: the program with automation (tests/support/driven_app) driven
# by WebKitWebDriver under Xvfb, against our host (tests/support/host_fixture)
# with a window on its display that prints what reaches it (tests/support/x11_recorder)
# and our test cloud (tests/support/cloud_fixture).
# One CTest entry per file (test_ui_webkit_<file>), so that CTest spreads the files over the
# cores: each file starts its own displays, programs and drivers. The programs' MCP gateway
# and listener take 17581 and 17582, or the next free ports when those are held: each file
# holds one slot of the ports' resource (see the top CMakeLists.txt), so that none runs beside
# a test that needs those ports themselves. The README's walk-through is one: it reads 17582
# from the screen, and holds them all.
file(GLOB e2e_files CONFIGURE_DEPENDS ${ui}/e2e/*.test.ts)
foreach(file ${e2e_files})
  get_filename_component(name ${file} NAME)
  string(REPLACE ".test.ts" "" stem ${name})
  set(test test_ui_webkit_${stem})
  add_test(NAME ${test}
    COMMAND $<TARGET_FILE:test_reaper> ${WEVI_NPM} run test:webkit --silent -- --reporter=dot e2e/${name}
    WORKING_DIRECTORY ${ui})
  # The limit only ends a hung file. The release tree's 23 files took 73 s on 4 shared cores
  # (-j4), the longest (readme) 51 s; on 2 cores each under a busy loop (-j2) 204 s, the
  # longest 96 s. 900 s leaves room for the sanitizer tree on two busy cores.
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "NO_COLOR=1;WEVI_DRIVEN_APP=$<TARGET_FILE:driven_app>;WEVI_PROGRAM=$<TARGET_FILE:wevi-remote>;WEVI_HOST_FIXTURE=$<TARGET_FILE:host_fixture>;WEVI_X11_RECORDER=$<TARGET_FILE:x11_recorder>;WEVI_CLOUD_FIXTURE=${PROJECT_SOURCE_DIR}/tests/support/cloud_fixture/cloud_fixture.py;VITEST_CACHE_DIR=${CMAKE_CURRENT_BINARY_DIR}/vitest"
    LABELS e2e
    TIMEOUT 900
    RESOURCE_GROUPS ports_17581_17582:1)
  if(stem STREQUAL "readme")
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK wevi_ports_17581_17582 RESOURCE_GROUPS ports_17581_17582:100)
  endif()
endforeach()
