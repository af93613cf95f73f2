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

# An app test of these sources (beside this file unless whole paths), its
# tests discovered with this TIMEOUT under the label "app".  E2E: on the
# end-to-end tests' helpers; FAULTS: with the fault tests' printers and
# numbered labels; LIBS: more libraries.
function(druv_app_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "E2E;FAULTS" "TIMEOUT" "SOURCES;LIBS")
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_LIST_DIR}/${source})
    endif()
    list(APPEND sources ${source})
  endforeach()
  druv_add_app_test(${name} ${sources})
  if(ARG_E2E)
    druv_app_test_uses_e2e(${name})
  endif()
  if(ARG_FAULTS)
    target_link_libraries(${name} PRIVATE druvappfaults)
  endif()
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS app)
endfunction()

druv_app_gtest(app_identity_test SOURCES identity_test.cpp TIMEOUT 120 E2E)

druv_app_gtest(app_jobs_test SOURCES jobs_test.cpp TIMEOUT 60)

# PAPPL's lock order against the app's walks and saves, in-process.
druv_app_gtest(app_lock_order_test SOURCES lock_order_test.cpp TIMEOUT 60)

druv_app_gtest(app_vendor_test SOURCES vendor_test.cpp TIMEOUT 60)

druv_app_gtest(app_addprinter_test SOURCES addprinter_test.cpp TIMEOUT 60)

druv_app_gtest(app_store_test SOURCES store_test.cpp TIMEOUT 60)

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
  druv_app_gtest(app_sizes_test SOURCES sizes_test.cpp TIMEOUT 120 E2E)
  find_package(ZLIB REQUIRED)
  druv_app_gtest(app_preview_test SOURCES preview_test.cpp TIMEOUT 180 E2E LIBS ZLIB::ZLIB)
  add_dependencies(app_preview_test druv-inspect)
  # A job's preview paths found from the path alone.
  druv_app_gtest(app_preview_paths_test SOURCES preview_paths_test.cpp TIMEOUT 60)
  # Both labels; a list does not pass through the discovery's properties.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/app_cups_labels.cmake
       "set_tests_properties(AppThroughCups.PdfPrintedOnAnEverywhereQueue.cups PROPERTIES LABELS \"app;e2e\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/app_cups_labels.cmake)
endif()

# Who may change what, discovery without an mDNS daemon, answers that stay
# the same size.  The rights tests need root (the server runs as nobody, the
# clients as other users) and skip themselves without it.
druv_app_gtest(app_guard_test SOURCES guard_test.cpp TIMEOUT 180 E2E)

# Many clients asking at once, in several languages.
druv_app_gtest(app_answers_test SOURCES answers_test.cpp TIMEOUT 180)

druv_app_gtest(app_auth_test SOURCES auth_test.cpp TIMEOUT 60)

if(TARGET druvstream)
  druv_app_gtest(app_user_test SOURCES user_test.cpp TIMEOUT 120 E2E FAULTS)
endif()

# The table of who may do what, walked whole.
if(TARGET druvstream)
  druv_app_gtest(app_rights_test SOURCES rights_test.cpp TIMEOUT 120 FAULTS)
endif()

# Found on the network: namespaces with mDNS daemons of the test's own and a
# private scheduler in the client's (root only; skipped elsewhere).
if(TARGET druvstream)
  druv_app_gtest(app_dnssd_test SOURCES dnssd_test.cpp TIMEOUT 120 E2E)
  add_dependencies(app_dnssd_test rastertodruv)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/app_dnssd_labels.cmake
       "set_tests_properties(Advertised.APrinterAddedIsFoundAtOnceAndGoneOnDelete PROPERTIES LABELS \"app;e2e\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/app_dnssd_labels.cmake)
endif()

# The app under load and faults, against network printers of the tests' own.
if(TARGET druvstream)
  druv_app_gtest(app_load_test SOURCES load_test.cpp TIMEOUT 600 E2E FAULTS)
  druv_app_gtest(app_fault_test SOURCES fault_test.cpp TIMEOUT 180 E2E FAULTS)
  # Jobs in the order they were accepted; holds until a time.
  druv_app_gtest(app_order_test SOURCES order_test.cpp TIMEOUT 120 E2E FAULTS)
  druv_app_gtest(app_restart_test SOURCES restart_test.cpp TIMEOUT 240 E2E FAULTS)
  # Client rasters spooled: held, queued at a busy printer, no deadlock.
  druv_app_gtest(app_raster_test SOURCES raster_test.cpp TIMEOUT 180 E2E FAULTS)
  # The history's bound and the whole saves: thousands of jobs, a stop.
  druv_app_gtest(app_history_test SOURCES history_test.cpp TIMEOUT 120)
  # Also "load": long, one server each, left out of the shuffled repeats.
  set(_load_tests
    AppLoad.EightClientsThreePrintersEveryLabelExactlyOnce
    AppLoad.DefaultsChangedWhileJobsStartAndClientsAskForAll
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
druv_app_gtest(app_connections_test SOURCES connections_test.cpp TIMEOUT 120)

# Requests that once ended the server: refused at the door.
druv_app_gtest(app_request_test SOURCES request_test.cpp TIMEOUT 120)
# The running server against thousands of mutated requests: in the
# sanitizer build, where a bad read or a value outside its enum ends it
# (bounded to 3000 requests and 15 seconds).
if(DRUV_SANITIZE)
  druv_app_gtest(app_request_fuzz_test SOURCES request_fuzz_test.cpp TIMEOUT 120)
endif()

# Pictures, PDF and raw jobs at the edges: refused, ended or recognised.
find_package(ZLIB REQUIRED)
druv_app_gtest(app_limits_test SOURCES limits_test.cpp TIMEOUT 120 E2E LIBS ZLIB::ZLIB)

# The fuzz targets of the app and the tools over their kept inputs.
if(TARGET druvstream AND TARGET druvsettings)
  druv_app_gtest(app_fuzz_replay_test
    SOURCES fuzz_replay_test.cpp ${CMAKE_SOURCE_DIR}/fuzz/app_targets.cpp TIMEOUT 120
    LIBS druvsettings)
  target_include_directories(app_fuzz_replay_test PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
endif()

# CUPS's conformance files (cups-ipp-utils) against a server each.
if(TARGET druvstream)
  druv_app_gtest(app_conformance_test SOURCES conformance_test.cpp TIMEOUT 300 E2E)
endif()

# The program's turns at libcups' cursors and its runs of ended jobs' ids,
# linked into the test itself.
add_executable(app_hooks_test ${CMAKE_CURRENT_LIST_DIR}/hooks_test.cpp
               ${CMAKE_SOURCE_DIR}/app/pappl13/array-cursor.cpp ${CMAKE_SOURCE_DIR}/app/pappl13/attribute-cursor.cpp
               ${CMAKE_SOURCE_DIR}/app/pappl13/ended-job-files.cpp)
target_compile_options(app_hooks_test PRIVATE ${DRUV_WARNINGS})
target_link_libraries(app_hooks_test PRIVATE druvapp GTest::gtest GTest::gtest_main
                                             ${CMAKE_DL_LIBS})
gtest_discover_tests(app_hooks_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS app)
