# The fast bitmap conversions against their plain per-pixel versions.
druv_add_test(convert_test convert_test.cpp LABEL conversion)
