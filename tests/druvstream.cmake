# druv-inspect: the stream reader, its pictures and the tool itself.
druv_add_test(druvstream_test ${CMAKE_CURRENT_LIST_DIR}/druvstream_test.cpp)
target_link_libraries(druvstream_test PRIVATE druvstream)
target_compile_definitions(druvstream_test PRIVATE
  DRUV_INSPECT_BINARY="$<TARGET_FILE:druv-inspect>")
add_dependencies(druvstream_test druv-inspect)

# The end-to-end tests' capture backend on its own: no scheduler needed.
druv_add_test(capture_backend_test ${CMAKE_CURRENT_LIST_DIR}/e2e/capture_backend_test.cpp)
target_compile_definitions(capture_backend_test PRIVATE
  DRUV_CAPTURE_BACKEND="${CMAKE_CURRENT_LIST_DIR}/e2e/capture-backend.sh")
