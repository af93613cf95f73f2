# The printer application's Commands page: its text form and store as unit
# tests, and the page itself in a real browser against the built server.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(DRUVWEB_PAPPL QUIET IMPORTED_TARGET pappl)
endif()

# One GoogleTest binary of the Commands page, labelled "app" like the app's
# own tests.
function(druvweb_add_test name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${DRUV_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app ${CMAKE_CURRENT_LIST_DIR}
                             ${DRUVWEB_PAPPL_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE druvtestsupport GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS app)
endfunction()

if(DRUVWEB_PAPPL_FOUND)
  druvweb_add_test(web_escape_test
    ${CMAKE_CURRENT_LIST_DIR}/web_escape_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_store_double.cpp
    ${CMAKE_SOURCE_DIR}/app/printers/command-block-store.cpp
    ${CMAKE_SOURCE_DIR}/app/printers/command-block-text.cpp)
  # (PAPPL's headers only, for the CommandBlocks record: nothing of it is linked.)

  # The page on a PAPPL system of the test's own, over the same store double.
  druvweb_add_test(web_page_test
    ${CMAKE_CURRENT_LIST_DIR}/web_page_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_store_double.cpp
    ${CMAKE_SOURCE_DIR}/app/web/commands-page.cpp
    ${CMAKE_SOURCE_DIR}/app/web/printer-pages.cpp
    ${CMAKE_SOURCE_DIR}/app/printers/command-block-store.cpp
    ${CMAKE_SOURCE_DIR}/app/printers/command-block-text.cpp
    ${CMAKE_SOURCE_DIR}/app/server/auth.cpp
    ${CMAKE_SOURCE_DIR}/app/server/known-users.cpp
    ${CMAKE_SOURCE_DIR}/app/pappl13/web-pages.cpp)
  find_library(DRUVWEB_PAM pam REQUIRED)
  target_link_libraries(web_page_test PRIVATE PkgConfig::DRUVWEB_PAPPL ${DRUVWEB_PAM}
                        ${CMAKE_DL_LIBS})
endif()

# The browser test runs Debian's python3 (where python3-websocket lives),
# the built app and chromium; it skips itself (77) without chromium.
if(TARGET druv-printer-app)
  find_program(DRUVWEB_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT DRUVWEB_PYTHON)
    find_program(DRUVWEB_PYTHON python3)
  endif()
  add_test(NAME app_web_browser
    COMMAND ${DRUVWEB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/web_browser_test.py
      --app $<TARGET_FILE:druv-printer-app>
      --screenshots ${CMAKE_CURRENT_BINARY_DIR}/app/screenshots)
  add_test(NAME app_web_human_names
    COMMAND ${DRUVWEB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/web_browser_test.py --names
      --app $<TARGET_FILE:druv-printer-app>
      --screenshots ${CMAKE_CURRENT_BINARY_DIR}/app/screenshots)
  set_tests_properties(app_web_browser app_web_human_names PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "app;browser")
endif()

# The Preview page in the browser: uploads and a held job's Cancel.
if(TARGET druv-printer-app AND TARGET druv-inspect)
  add_test(NAME app_web_preview
    COMMAND ${DRUVWEB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/web_preview_test.py
      --app $<TARGET_FILE:druv-printer-app> --inspect $<TARGET_FILE:druv-inspect>
      --screenshots ${CMAKE_CURRENT_BINARY_DIR}/app/screenshots)
  set_tests_properties(app_web_preview PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "app;browser")
endif()
