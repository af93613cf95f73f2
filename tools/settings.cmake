# druv-settings: edits the printer-saved settings and user command blocks in
# a queue's PPD file.
include(GNUInstallDirs)

# The text editing of the PPD, apart from the filter's code.  The tool itself
# joins once the option catalogue and collection are in druvcore.
add_library(druvppdedit STATIC ${CMAKE_CURRENT_LIST_DIR}/ppdedit.cpp)
target_include_directories(druvppdedit PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(druvppdedit PRIVATE ${DRUV_WARNINGS})
