# End-to-end tests of the settings on a private CUPS scheduler: the queue's
# consent to printer commands from jobs, and a PPD that cannot be fetched.
# CTest label "e2e", as the other end-to-end tests.
include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)

add_executable(settings_e2e_test
  ${CMAKE_CURRENT_LIST_DIR}/settings_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp)
target_compile_options(settings_e2e_test PRIVATE ${DRUV_WARNINGS})
target_link_libraries(settings_e2e_test PRIVATE druvtestsupport GTest::gtest GTest::gtest_main)
target_compile_definitions(settings_e2e_test PRIVATE
  DRUV_FILTER_BINARY="$<TARGET_FILE:rastertodruv>"
  DRUV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
  DRUV_E2E_DIR="${CMAKE_CURRENT_LIST_DIR}"
  DRUV_PPD_DIR="${DRUV_PPD_DIR}"
  DRUV_BUILD_DIR="${CMAKE_BINARY_DIR}"
  DRUV_CMAKE_COMMAND="${CMAKE_COMMAND}")
add_dependencies(settings_e2e_test rastertodruv druv-ppds)
gtest_discover_tests(settings_e2e_test DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 180 LABELS e2e)
