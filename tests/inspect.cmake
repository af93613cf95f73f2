# druv-inspect: the stream reader, its pictures and the tool itself.
druv_add_test(inspect_test ${CMAKE_CURRENT_LIST_DIR}/inspect_test.cpp)
target_link_libraries(inspect_test PRIVATE druvstream)
target_compile_definitions(inspect_test PRIVATE
  DRUV_INSPECT_BINARY="$<TARGET_FILE:druv-inspect>")
add_dependencies(inspect_test druv-inspect)
