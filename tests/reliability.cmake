# Hostile input, cancellation, broken backends, a full spool and valgrind,
# against the real filter binary on a private scheduler (tests/e2e), plus
# the replay of the inputs the fuzzers once failed on (fuzz/).  The valgrind
# test carries the CTest label "valgrind" too.
include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)

if(NOT TARGET druvstream)
  message(STATUS "Reliability tests need the druv-inspect reader (tools/druvstream.cmake)")
  return()
endif()

add_executable(reliability_test
  ${CMAKE_CURRENT_LIST_DIR}/reliability_test.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/targets.cpp)
target_include_directories(reliability_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/e2e ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_options(reliability_test PRIVATE ${DRUV_WARNINGS})
target_link_libraries(reliability_test PRIVATE
  druvscheduler druvtestsupport druvstream GTest::gtest GTest::gtest_main)
target_compile_definitions(reliability_test PRIVATE
  DRUV_FILTER_BINARY="$<TARGET_FILE:rastertodruv>"
  DRUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  DRUV_E2E_DIR="${CMAKE_CURRENT_LIST_DIR}/e2e"
  DRUV_PPD_DIR="${DRUV_PPD_DIR}"
  DRUV_FUZZ_PPD_CUSTOM="${DRUV_PPD_DIR}/druv4203.ppd"
  DRUV_FUZZ_PPD_FIXED="${CMAKE_CURRENT_LIST_DIR}/fixtures/reliability/fixed-sizes.ppd")
add_dependencies(reliability_test rastertodruv druv-ppds)
# The tests of the fixture Reliability share a private scheduler (one per
# shard): they carry the label "e2e" like the end-to-end tests, so "ctest
# -LE e2e" leaves them out.  The in-process tests of the other suites do not.
gtest_discover_tests(reliability_test DISCOVERY_TIMEOUT 60
                     TEST_FILTER "-Reliability.*"
                     PROPERTIES TIMEOUT 300)
druv_add_test_shards(reliability_test Reliability SHARDS 2 FILTER "Reliability.*-*Valgrind*"
                     TIMEOUT 300 LABELS e2e)
gtest_discover_tests(reliability_test DISCOVERY_TIMEOUT 60
                     TEST_FILTER "Reliability.*Valgrind*"
                     TEST_LIST druv_valgrind_tests
                     PROPERTIES TIMEOUT 600 LABELS e2e)
# PROPERTIES passes a discovered test one label; both are set by a file
# that CTest reads after the discovered tests.
set(DRUV_VALGRIND_LABELS ${CMAKE_CURRENT_BINARY_DIR}/reliability_valgrind_labels.cmake)
file(WRITE ${DRUV_VALGRIND_LABELS}
     "foreach(test IN LISTS druv_valgrind_tests)\n"
     "  set_tests_properties(\${test} PROPERTIES LABELS \"e2e;valgrind\")\n"
     "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${DRUV_VALGRIND_LABELS})
