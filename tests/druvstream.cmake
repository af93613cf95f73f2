# druv-inspect: the stream reader, its pictures and the tool itself.
druv_add_test(druvstream_test ${CMAKE_CURRENT_LIST_DIR}/druvstream_test.cpp)
target_link_libraries(druvstream_test PRIVATE druvstream)
target_compile_definitions(druvstream_test PRIVATE
  DRUV_INSPECT_BINARY="$<TARGET_FILE:druv-inspect>")
add_dependencies(druvstream_test druv-inspect)
