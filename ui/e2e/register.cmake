# End to end: the program with automation (tests/support/driven_app) driven
# by WebKitWebDriver under Xvfb, against our host (tests/support/host_fixture)
# with a window on its display that prints what reaches it (tests/support/x11_recorder)
# and our test cloud (tests/support/cloud_fixture).
# The program takes the MCP port 17581 as the application does.
add_test(NAME test_ui_webkit COMMAND $<TARGET_FILE:test_reaper> ${WEVI_NPM} run test:webkit --silent -- --reporter=dot WORKING_DIRECTORY ${ui})
set_tests_properties(test_ui_webkit PROPERTIES
  ENVIRONMENT "NO_COLOR=1;WEVI_DRIVEN_APP=$<TARGET_FILE:driven_app>;WEVI_PROGRAM=$<TARGET_FILE:wevi-remote>;WEVI_HOST_FIXTURE=$<TARGET_FILE:host_fixture>;WEVI_X11_RECORDER=$<TARGET_FILE:x11_recorder>;WEVI_CLOUD_FIXTURE=${PROJECT_SOURCE_DIR}/tests/support/cloud_fixture/cloud_fixture.py;VITEST_CACHE_DIR=${CMAKE_CURRENT_BINARY_DIR}/vitest"
  RESOURCE_LOCK wevi_ports_17581_17582
  TIMEOUT 1200)
