# Tests of the printer application (label "app"); those that start a CUPS
# scheduler also carry "e2e".
if(NOT TARGET druvapp)
  return()
endif()
include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)

# The tests' servers (app_server, on the scheduler of the end-to-end tests)
# and the fault tests' printers and numbered labels, compiled once for every
# test that uses them.
add_library(druvappserver STATIC ${CMAKE_CURRENT_LIST_DIR}/app_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/as_user.cpp)
target_include_directories(druvappserver PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(druvappserver PRIVATE ${DRUV_WARNINGS})
target_link_libraries(druvappserver PUBLIC druvscheduler druvtestsupport)
target_compile_definitions(druvappserver PRIVATE
  DRUV_APP_BINARY="$<TARGET_FILE:druv-printer-app>"
  DRUV_APP_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
if(TARGET druvstream)
  find_package(PNG REQUIRED)
  add_library(druvappfaults STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fake_printer.cpp ${CMAKE_CURRENT_LIST_DIR}/numbered_label.cpp)
  target_include_directories(druvappfaults PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(druvappfaults PRIVATE ${DRUV_WARNINGS})
  target_link_libraries(druvappfaults PUBLIC druvstream druvtestsupport PNG::PNG)
endif()

function(druv_add_app_test name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${DRUV_WARNINGS})
  target_link_libraries(${name} PRIVATE druvapp druvappserver druvtestsupport GTest::gtest
                                        GTest::gtest_main)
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

# A test on the end-to-end tests' helpers (tests/e2e) and their folders.
function(druv_app_test_uses_e2e name)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_compile_definitions(${name} PRIVATE
    DRUV_E2E_DIR="${CMAKE_SOURCE_DIR}/tests/e2e" DRUV_BUILD_DIR="${CMAKE_BINARY_DIR}")
endfunction()

druv_add_app_test(app_identity_test ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp)
druv_app_test_uses_e2e(app_identity_test)
gtest_discover_tests(app_identity_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)

druv_add_app_test(app_jobs_test ${CMAKE_CURRENT_LIST_DIR}/jobs_test.cpp)
gtest_discover_tests(app_jobs_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS app)

druv_add_app_test(app_vendor_test ${CMAKE_CURRENT_LIST_DIR}/vendor_test.cpp)
gtest_discover_tests(app_vendor_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS app)

druv_add_app_test(app_addprinter_test ${CMAKE_CURRENT_LIST_DIR}/addprinter_test.cpp)
gtest_discover_tests(app_addprinter_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS app)

druv_add_app_test(app_store_test ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp)
gtest_discover_tests(app_store_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS app)

if(TARGET druvstream)
  druv_add_app_test(app_server_test ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp)
  druv_app_test_uses_e2e(app_server_test)
  add_dependencies(app_server_test rastertodruv)
  # Each test starts a server of its own; the one through CUPS starts a
  # scheduler too.
  gtest_discover_tests(app_server_test DISCOVERY_TIMEOUT 60 TEST_FILTER "-AppThroughCups.*"
                       PROPERTIES TIMEOUT 120 LABELS app)
  gtest_discover_tests(app_server_test DISCOVERY_TIMEOUT 60 TEST_FILTER "AppThroughCups.*"
                       TEST_SUFFIX ".cups" PROPERTIES TIMEOUT 120)
  druv_add_app_test(app_sizes_test ${CMAKE_CURRENT_LIST_DIR}/sizes_test.cpp)
  druv_app_test_uses_e2e(app_sizes_test)
  gtest_discover_tests(app_sizes_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
  druv_add_app_test(app_preview_test ${CMAKE_CURRENT_LIST_DIR}/preview_test.cpp)
  druv_app_test_uses_e2e(app_preview_test)
  add_dependencies(app_preview_test druv-inspect)
  find_package(ZLIB REQUIRED)
  target_link_libraries(app_preview_test PRIVATE ZLIB::ZLIB)
  gtest_discover_tests(app_preview_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS app)
  # Both labels; a list does not pass through the discovery's properties.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/app_cups_labels.cmake
       "set_tests_properties(AppThroughCups.PdfPrintedOnAnEverywhereQueue.cups PROPERTIES LABELS \"app;e2e\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/app_cups_labels.cmake)
endif()

# Who may change what, discovery without an mDNS daemon, answers that stay
# the same size.  The rights tests need root (the server runs as nobody, the
# clients as other users) and skip themselves without it.
druv_add_app_test(app_guard_test ${CMAKE_CURRENT_LIST_DIR}/guard_test.cpp)
druv_app_test_uses_e2e(app_guard_test)
gtest_discover_tests(app_guard_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS app)

# Many clients asking at once, in several languages.
druv_add_app_test(app_answers_test ${CMAKE_CURRENT_LIST_DIR}/answers_test.cpp)
gtest_discover_tests(app_answers_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS app)

druv_add_app_test(app_auth_test ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp)
gtest_discover_tests(app_auth_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS app)

if(TARGET druvstream)
  druv_add_app_test(app_user_test ${CMAKE_CURRENT_LIST_DIR}/user_test.cpp)
  druv_app_test_uses_e2e(app_user_test)
  target_link_libraries(app_user_test PRIVATE druvappfaults)
  gtest_discover_tests(app_user_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
endif()

# The table of who may do what, walked whole.
if(TARGET druvstream)
  druv_add_app_test(app_rights_test ${CMAKE_CURRENT_LIST_DIR}/rights_test.cpp)
  target_link_libraries(app_rights_test PRIVATE druvappfaults)
  gtest_discover_tests(app_rights_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
endif()

# Found on the network: namespaces with mDNS daemons of the test's own and a
# private scheduler in the client's (root only; skipped elsewhere).
if(TARGET druvstream)
  druv_add_app_test(app_dnssd_test ${CMAKE_CURRENT_LIST_DIR}/dnssd_test.cpp)
  druv_app_test_uses_e2e(app_dnssd_test)
  add_dependencies(app_dnssd_test rastertodruv)
  gtest_discover_tests(app_dnssd_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/app_dnssd_labels.cmake
       "set_tests_properties(Advertised.APrinterAddedIsFoundAtOnceAndGoneOnDelete PROPERTIES LABELS \"app;e2e\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/app_dnssd_labels.cmake)
endif()

# The app under load and faults, against network printers of the tests' own.
if(TARGET druvstream)
  druv_add_app_test(app_load_test ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp)
  target_link_libraries(app_load_test PRIVATE druvappfaults)
  druv_app_test_uses_e2e(app_load_test)
  gtest_discover_tests(app_load_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS app)
  druv_add_app_test(app_fault_test ${CMAKE_CURRENT_LIST_DIR}/fault_test.cpp)
  target_link_libraries(app_fault_test PRIVATE druvappfaults)
  druv_app_test_uses_e2e(app_fault_test)
  gtest_discover_tests(app_fault_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS app)
  # Jobs in the order they were accepted; holds until a time.
  druv_add_app_test(app_order_test ${CMAKE_CURRENT_LIST_DIR}/order_test.cpp)
  target_link_libraries(app_order_test PRIVATE druvappfaults)
  druv_app_test_uses_e2e(app_order_test)
  gtest_discover_tests(app_order_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
  druv_add_app_test(app_restart_test ${CMAKE_CURRENT_LIST_DIR}/restart_test.cpp)
  target_link_libraries(app_restart_test PRIVATE druvappfaults)
  druv_app_test_uses_e2e(app_restart_test)
  gtest_discover_tests(app_restart_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240 LABELS app)
  # Client rasters spooled: held, queued at a busy printer, no deadlock.
  druv_add_app_test(app_raster_test ${CMAKE_CURRENT_LIST_DIR}/raster_test.cpp)
  target_link_libraries(app_raster_test PRIVATE druvappfaults)
  druv_app_test_uses_e2e(app_raster_test)
  gtest_discover_tests(app_raster_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS app)
  # The history's bound and the whole saves: thousands of jobs, a stop.
  druv_add_app_test(app_history_test ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp)
  gtest_discover_tests(app_history_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
  # Also "load": long, one server each, left out of the shuffled repeats.
  set(_load_tests
    AppLoad.EightClientsThreePrintersEveryLabelExactlyOnce
    ConcurrentAnswers.TenThousandGetPrinterAttributesFromSixteenClientsInFourLanguages
    AppHistory.FiveThousandJobsKeepMemoryAndStateFlat
    FaultyPrinter.StopsReading FaultyPrinter.Refuses FaultyPrinter.ClosesAfter64K
    KilledMidJob.RestartPrintsEveryJobAndKeepsThePrinter
    KilledMidJob.RestartWithTheStateDiskFullPrintsEveryJobAndKeepsThePrinter
    ConnectionsAtTheDefaults.ThreeThousandIdleConnectionsAndASlowBody
    Limits.APdfThatNeverFinishesIsStoppedAtThePageLimit
    PreviewTest.LoopingPdfUploadEndsAtThePageLimitWithItsReason
    PreviewTest.FiftyPreviewsAtOnceKeepTheServerSmall)
  set(_load_labels "")
  foreach(_test IN LISTS _load_tests)
    string(APPEND _load_labels
      "set_tests_properties(\"${_test}\" PROPERTIES LABELS \"app;load\")\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/app_load_labels.cmake "${_load_labels}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/app_load_labels.cmake)
endif()

# Client connections bounded: their count, their pace, their size; where
# the server listens.
druv_add_app_test(app_connections_test ${CMAKE_CURRENT_LIST_DIR}/connections_test.cpp)
gtest_discover_tests(app_connections_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)

# Requests that once ended the server: refused at the door.
druv_add_app_test(app_request_test ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp)
gtest_discover_tests(app_request_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
# The running server against thousands of mutated requests: in the
# sanitizer build, where a bad read or a value outside its enum ends it
# (bounded to 3000 requests and 15 seconds).
if(DRUV_SANITIZE)
  druv_add_app_test(app_request_fuzz_test ${CMAKE_CURRENT_LIST_DIR}/request_fuzz_test.cpp)
  gtest_discover_tests(app_request_fuzz_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                       LABELS app)
endif()

# Pictures, PDF and raw jobs at the edges: refused, ended or recognised.
druv_add_app_test(app_limits_test ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp)
druv_app_test_uses_e2e(app_limits_test)
find_package(ZLIB REQUIRED)
target_link_libraries(app_limits_test PRIVATE ZLIB::ZLIB)
gtest_discover_tests(app_limits_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)

# The fuzz targets of the app and the tools over their kept inputs.
if(TARGET druvstream AND TARGET druvsettings)
  druv_add_app_test(app_fuzz_replay_test ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_test.cpp
    ${CMAKE_SOURCE_DIR}/fuzz/app_targets.cpp)
  target_include_directories(app_fuzz_replay_test PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_libraries(app_fuzz_replay_test PRIVATE druvsettings)
  gtest_discover_tests(app_fuzz_replay_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
endif()

# CUPS's conformance files (cups-ipp-utils) against a server each.
if(TARGET druvstream)
  druv_add_app_test(app_conformance_test ${CMAKE_CURRENT_LIST_DIR}/conformance_test.cpp)
  druv_app_test_uses_e2e(app_conformance_test)
  gtest_discover_tests(app_conformance_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS app)
endif()

# The program's turns at libcups' cursors, linked into the test itself.
add_executable(app_hooks_test ${CMAKE_CURRENT_LIST_DIR}/hooks_test.cpp
               ${CMAKE_SOURCE_DIR}/app/pappl13/array-cursor.cpp ${CMAKE_SOURCE_DIR}/app/pappl13/attribute-cursor.cpp)
target_compile_options(app_hooks_test PRIVATE ${DRUV_WARNINGS})
target_link_libraries(app_hooks_test PRIVATE druvapp GTest::gtest GTest::gtest_main
                                             ${CMAKE_DL_LIBS})
gtest_discover_tests(app_hooks_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS app)
