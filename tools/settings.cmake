# druv-settings: edits the printer-saved settings and user command blocks in
# a queue's PPD file.
include(GNUInstallDirs)

# The PPD text editing, and the filter's own reading of the result.
add_library(druvsettings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ppdedit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/savedsettings.cpp)
target_include_directories(druvsettings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(druvsettings PRIVATE ${DRUV_WARNINGS})
target_link_libraries(druvsettings PUBLIC druvcore)

add_executable(druv-settings ${CMAKE_CURRENT_LIST_DIR}/druv-settings.cpp)
target_compile_options(druv-settings PRIVATE ${DRUV_WARNINGS})
target_link_libraries(druv-settings PRIVATE druvsettings)

install(TARGETS druv-settings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
