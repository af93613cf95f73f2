# Tests of the CUPS binding and of its built-in file, array and
# language replacements.

# ---- Stand-ins for the CUPS library ------------------------------------------
#
# Small shared libraries built from binding/stub_cups.cpp, each exporting a
# chosen subset of the 41 entry names.  They all go into one directory, named
# druvstub_<what>.so, so that the tests can also reach the per-entry copies by
# name (DRUV_STUB_DIR).

set(DRUV_STUB_DIR ${CMAKE_CURRENT_BINARY_DIR}/binding-stubs)

# The 41 entry names in table order, as DRUV_CUPS_ENTRIES in src/libloader.h.
set(DRUV_CUPS_ENTRY_NAMES
  cupsGetDests cupsSetDests cupsFreeDests cupsGetDest cupsAddOption
  cupsParseOptions cupsMarkOptions cupsGetOption cupsFreeOptions cupsGetPPD
  cupsTempFile2 ppdOpenFile ppdClose ppdMarkDefaults ppdFindOption
  ppdFindChoice ppdMarkOption ppdFindMarkedChoice ppdPageSize ppdFindAttr
  ppdFindNextAttr ppdIsMarked ppdLocalize cupsFileClose cupsFileGetLine
  cupsFileOpen cupsFileOpenFd cupsFileStdin cupsFileWrite cupsFileTell
  cupsFileRead cupsFileSeek cupsFileRewind cupsArrayAdd cupsArrayNew
  cupsArrayCount cupsArrayFirst cupsArrayLast cupsArrayIndex cupsLangDefault
  cupsLangFree)
set(DRUV_CUPS_FILE_ENTRIES
  cupsTempFile2 cupsFileClose cupsFileGetLine cupsFileOpen cupsFileOpenFd
  cupsFileStdin cupsFileWrite cupsFileTell cupsFileRead cupsFileSeek
  cupsFileRewind)
set(DRUV_CUPS_ARRAY_ENTRIES
  cupsArrayAdd cupsArrayNew cupsArrayCount cupsArrayFirst cupsArrayLast
  cupsArrayIndex)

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

# ---- Tests -------------------------------------------------------------------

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
  DRUV_STUB_NO_GETDESTS="$<TARGET_FILE:druvstub_no_cupsGetDests>")

find_package(Threads REQUIRED)
druv_add_test(cupsfile_test cupsfile_test.cpp)
target_link_libraries(cupsfile_test PRIVATE Threads::Threads)

druv_add_test(cupsarray_test cupsarray_test.cpp)
