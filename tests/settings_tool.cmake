# druv-settings: runs the tool and reads its PPDs back with the filter's own
# option collection and decoding.
if(TARGET druv-settings)
  include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)
  druv_add_test(settings_tool_test ${CMAKE_CURRENT_LIST_DIR}/settings_tool_test.cpp)
  target_compile_definitions(settings_tool_test PRIVATE
    DRUV_SETTINGS_BINARY="$<TARGET_FILE:druv-settings>")
  add_dependencies(settings_tool_test druv-settings)
  if(DRUV_PPDC)
    target_compile_definitions(settings_tool_test PRIVATE
      DRUV_MODEL_PPD="${DRUV_PPD_DIR}/druv4203.ppd")
    add_dependencies(settings_tool_test druv-ppds)
  endif()
endif()
