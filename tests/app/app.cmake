# Tests of the printer application (label "app"); those that start a CUPS
# scheduler also carry "e2e".
if(NOT TARGET druvapp)
  return()
endif()
include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)

function(druv_add_app_test name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${DRUV_WARNINGS})
  target_link_libraries(${name} PRIVATE druvapp druvtestsupport GTest::gtest GTest::gtest_main)
  if(TARGET druvstream)
    target_link_libraries(${name} PRIVATE druvstream)
  endif()
  target_compile_definitions(${name} PRIVATE
    DRUV_PPD_DIR="${DRUV_PPD_DIR}"
    DRUV_APP_BINARY="$<TARGET_FILE:druv-printer-app>"
    DRUV_APP_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}"
    DRUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${name} druv-printer-app druv-ppds)
endfunction()

druv_add_app_test(app_identity_test ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp)
gtest_discover_tests(app_identity_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
