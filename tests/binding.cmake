# Tests of the CUPS binding and of its built-in file, array and
# language replacements.

# ---- Stand-ins for the CUPS library ------------------------------------------
#
# Small shared libraries built from binding/stub_cups.cpp, each exporting a
# chosen subset of the entry names.  They all go into one directory, named
# druvstub_<what>.so, so that the tests can also reach the per-entry copies by
# name (DRUV_STUB_DIR).

set(DRUV_STUB_DIR ${CMAKE_CURRENT_BINARY_DIR}/binding-stubs)

# The entry names and their fallbacks, read from the one list of them
# (DRUV_CUPS_ENTRIES in include/druv/libloader-entries.h); a change there configures
# the build again.
set(DRUV_ENTRIES_HEADER ${CMAKE_SOURCE_DIR}/include/druv/libloader-entries.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DRUV_ENTRIES_HEADER})
file(READ ${DRUV_ENTRIES_HEADER} DRUV_ENTRIES_TEXT)
string(FIND "${DRUV_ENTRIES_TEXT}" "#define DRUV_CUPS_ENTRIES(X)" DRUV_ENTRIES_AT)
if(DRUV_ENTRIES_AT EQUAL -1)
  message(FATAL_ERROR "No DRUV_CUPS_ENTRIES in ${DRUV_ENTRIES_HEADER}")
endif()
string(SUBSTRING "${DRUV_ENTRIES_TEXT}" ${DRUV_ENTRIES_AT} -1 DRUV_ENTRIES_TEXT)
string(REGEX MATCHALL "X\\([A-Za-z0-9_]+, *[A-Za-z]+\\)" DRUV_ENTRY_ITEMS "${DRUV_ENTRIES_TEXT}")
set(DRUV_CUPS_ENTRY_NAMES "")
set(DRUV_CUPS_FILE_ENTRIES "")
set(DRUV_CUPS_ARRAY_ENTRIES "")
foreach(item IN LISTS DRUV_ENTRY_ITEMS)
  string(REGEX MATCH "X\\(([A-Za-z0-9_]+), *([A-Za-z]+)\\)" _ "${item}")
  list(APPEND DRUV_CUPS_ENTRY_NAMES ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_2 STREQUAL "File")
    list(APPEND DRUV_CUPS_FILE_ENTRIES ${CMAKE_MATCH_1})
  elseif(CMAKE_MATCH_2 STREQUAL "Array")
    list(APPEND DRUV_CUPS_ARRAY_ENTRIES ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH DRUV_CUPS_ENTRY_NAMES DRUV_CUPS_ENTRY_COUNT)
if(DRUV_CUPS_ENTRY_COUNT EQUAL 0 OR NOT DRUV_CUPS_FILE_ENTRIES OR NOT DRUV_CUPS_ARRAY_ENTRIES)
  message(FATAL_ERROR "No X(name, fallback) entries found in ${DRUV_ENTRIES_HEADER}")
endif()

set(DRUV_STUB_TARGETS "")

# druv_add_cups_stub(TARGET OMITTED...): a stand-in lacking the named entries.
function(druv_add_cups_stub target)
  add_library(${target} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/binding/stub_cups.cpp)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${DRUV_STUB_DIR}
    CXX_VISIBILITY_PRESET default
    VISIBILITY_INLINES_HIDDEN OFF)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${DRUV_WARNINGS})
  foreach(entry IN LISTS ARGN)
    target_compile_definitions(${target} PRIVATE DRUV_OMIT_${entry})
  endforeach()
  set(DRUV_STUB_TARGETS ${DRUV_STUB_TARGETS} ${target} PARENT_SCOPE)
endfunction()

# Every entry present.
druv_add_cups_stub(druvstub_full)
# For each entry, a copy that lacks just that one: druvstub_no_<entry>.so.
foreach(entry IN LISTS DRUV_CUPS_ENTRY_NAMES)
  druv_add_cups_stub(druvstub_no_${entry} ${entry})
endforeach()
# An old library: none of the entries that have a fallback.
druv_add_cups_stub(druvstub_old
  ppdLocalize cupsLangDefault ${DRUV_CUPS_FILE_ENTRIES} ${DRUV_CUPS_ARRAY_ENTRIES})

# The built filter's own library, as the loader finds it: a libcups.so.2
# without cupsLangFree, alone in its folder, which the test puts first on the
# filter's library path.
druv_add_cups_stub(druvstub_filter_libcups cupsLangFree)
set(DRUV_STUB_FILTER_DIR ${DRUV_STUB_DIR}/filter-no-cupsLangFree)
set_target_properties(druvstub_filter_libcups PROPERTIES
  OUTPUT_NAME libcups
  SUFFIX ".so.2"
  LIBRARY_OUTPUT_DIRECTORY ${DRUV_STUB_FILTER_DIR})
target_compile_definitions(druvstub_filter_libcups PRIVATE DRUV_STUB_RASTER)
target_link_options(druvstub_filter_libcups PRIVATE -Wl,-soname,libcups.so.2)

# ---- Tests -------------------------------------------------------------------

# The filter imports from libcups only the raster reads it calls directly:
# every entry of the binding is looked up at run time.
add_test(NAME FilterImports.OnlyTheRasterReadsFromLibcups
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/filter-imports-check.sh
                 $<TARGET_FILE:rastertodruv>)

druv_add_test(libloader_test libloader_test.cpp)
add_dependencies(libloader_test ${DRUV_STUB_TARGETS})
target_compile_definitions(libloader_test PRIVATE
  DRUV_STUB_DIR="${DRUV_STUB_DIR}"
  DRUV_STUB_FULL="$<TARGET_FILE:druvstub_full>"
  DRUV_STUB_OLD="$<TARGET_FILE:druvstub_old>"
  DRUV_STUB_NO_PPDLOCALIZE="$<TARGET_FILE:druvstub_no_ppdLocalize>"
  DRUV_STUB_NO_FILEREWIND="$<TARGET_FILE:druvstub_no_cupsFileRewind>"
  DRUV_STUB_NO_ARRAYINDEX="$<TARGET_FILE:druvstub_no_cupsArrayIndex>"
  DRUV_STUB_NO_LANGDEFAULT="$<TARGET_FILE:druvstub_no_cupsLangDefault>"
  DRUV_STUB_NO_LANGFREE="$<TARGET_FILE:druvstub_no_cupsLangFree>"
  DRUV_STUB_NO_GETDESTS="$<TARGET_FILE:druvstub_no_cupsGetDests>"
  DRUV_STUB_FILTER_DIR="${DRUV_STUB_FILTER_DIR}")

find_package(Threads REQUIRED)
druv_add_test(cupsfile_test cupsfile_test.cpp)
target_link_libraries(cupsfile_test PRIVATE Threads::Threads)

druv_add_test(cupsarray_test cupsarray_test.cpp)
