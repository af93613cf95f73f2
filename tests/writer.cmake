# DRUV command writer and log lines.
druv_add_test(debug_test ${CMAKE_CURRENT_LIST_DIR}/debug_test.cpp)
druv_add_test(druv_test ${CMAKE_CURRENT_LIST_DIR}/druv_test.cpp)
