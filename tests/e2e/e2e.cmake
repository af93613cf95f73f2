# End-to-end tests on a private CUPS scheduler (tests/e2e/private-cupsd.sh):
# the shipped PPDs, lp through cups-filters and rastertodruv, the filter run
# against the scheduler's queues (with and without their consent to printer
# commands from jobs), and the installed driver.  They carry the CTest label
# "e2e", so a run can leave them out with "ctest -LE e2e".
include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)

if(NOT TARGET druvstream)
  message(STATUS "End-to-end tests need the druv-inspect reader (tools/druvstream.cmake)")
  return()
endif()

add_executable(e2e_test
  ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_e2e_test.cpp)
target_compile_options(e2e_test PRIVATE ${DRUV_WARNINGS})
target_link_libraries(e2e_test PRIVATE druvscheduler druvtestsupport druvstream GTest::gtest GTest::gtest_main)
target_compile_definitions(e2e_test PRIVATE
  DRUV_FILTER_BINARY="$<TARGET_FILE:rastertodruv>"
  DRUV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
  DRUV_E2E_DIR="${CMAKE_CURRENT_LIST_DIR}"
  DRUV_PPD_DIR="${DRUV_PPD_DIR}"
  DRUV_BUILD_DIR="${CMAKE_BINARY_DIR}"
  DRUV_CMAKE_COMMAND="${CMAKE_COMMAND}")
add_dependencies(e2e_test rastertodruv druv-ppds)
if(TARGET druv-settings)
  add_dependencies(e2e_test druv-settings)
  target_compile_definitions(e2e_test PRIVATE
    DRUV_SETTINGS_BINARY="$<TARGET_FILE:druv-settings>")
endif()
# Four processes, each with one scheduler for its share of the tests.
druv_add_test_shards(e2e_test e2e_test SHARDS 4 TIMEOUT 300 LABELS e2e)
