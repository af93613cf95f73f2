druv_add_test(rastertodruv_test rastertodruv_test.cpp)
# The row conversions carry the label "conversion": CI runs them again on a
# build with -DDRUV_NO_SIMD=ON.
druv_add_test(spool_test spool_test.cpp LABEL conversion)
druv_add_test(escape_test escape_test.cpp)
