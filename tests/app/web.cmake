# The printer application's Commands page: its text form and store as unit
# tests, and the page itself in a real browser against the built server.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(DRUVWEB_PAPPL QUIET IMPORTED_TARGET pappl)
endif()

if(DRUVWEB_PAPPL_FOUND)
  druv_add_test(web_escape_test
    ${CMAKE_CURRENT_LIST_DIR}/web_escape_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_store_double.cpp
    ${CMAKE_SOURCE_DIR}/app/webui.cpp)
  target_include_directories(web_escape_test PRIVATE
    ${CMAKE_SOURCE_DIR}/app ${CMAKE_CURRENT_LIST_DIR})
  # PAPPL's headers only (for the CommandBlocks record); nothing of it is linked.
  target_include_directories(web_escape_test PRIVATE ${DRUVWEB_PAPPL_INCLUDE_DIRS})
endif()
