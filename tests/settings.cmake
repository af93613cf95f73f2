# Printer settings: option catalogue, applying and collecting options, and the
# decoding of user command texts.
druv_add_test(devmode_test ${CMAKE_CURRENT_LIST_DIR}/devmode_test.cpp)
druv_add_test(common_test ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp)
