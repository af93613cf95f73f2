druv_add_test(rastertodruv_test rastertodruv_test.cpp)
druv_add_test(spool_test spool_test.cpp)
