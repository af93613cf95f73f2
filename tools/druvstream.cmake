# druv-inspect: reads a DRUV job back, checks it and draws every label.
include(GNUInstallDirs)
find_package(PNG REQUIRED)

# The stream reader on its own, for the tool and for the tests.
add_library(druvstream STATIC ${CMAKE_CURRENT_LIST_DIR}/druvstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/druvstream-summary.cpp)
target_include_directories(druvstream PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The core's shared owners (raii.h), headers only: the reader stays
# independent of the filter's code.
target_include_directories(druvstream PRIVATE
  $<TARGET_PROPERTY:druvcore,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(druvstream PRIVATE ${DRUV_WARNINGS})
target_link_libraries(druvstream PUBLIC druvescape PNG::PNG)

add_executable(druv-inspect ${CMAKE_CURRENT_LIST_DIR}/druvstream-tool.cpp)
target_compile_options(druv-inspect PRIVATE ${DRUV_WARNINGS})
target_include_directories(druv-inspect PRIVATE
  $<TARGET_PROPERTY:druvcore,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(druv-inspect PRIVATE druvstream)

install(TARGETS druv-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
