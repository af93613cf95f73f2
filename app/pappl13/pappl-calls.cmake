# PAPPL's own calls reach the program's stand-ins only through the dynamic
# linker.  A libpappl linked with -Bsymbolic-functions binds every call of
# its own functions inside itself: the program's fixes would then mend the
# app's own calls alone, silently.  Such a library has no relocation
# against a function of its own; it is refused here, before anything is
# built (scripts/seam-link-check.sh checks each stand-in of the program
# once it is built).
find_program(DRUV_READELF NAMES readelf)
set(DRUV_LIBPAPPL "")
foreach(lib IN LISTS PAPPL_LINK_LIBRARIES)
  if(lib MATCHES "/libpappl\\.so")
    get_filename_component(DRUV_LIBPAPPL "${lib}" REALPATH)
  endif()
endforeach()
if(NOT DRUV_READELF OR NOT DRUV_LIBPAPPL)
  message(STATUS "PAPPL's library not checked for calls through the dynamic linker (no readelf)")
else()
  execute_process(COMMAND ${DRUV_READELF} -rW ${DRUV_LIBPAPPL}
                  OUTPUT_VARIABLE relocations RESULT_VARIABLE status ERROR_QUIET)
  string(REGEX MATCH "(JUMP_SLOT|JMP_SLOT|GLOB_DAT)[^\n]* _?pappl[A-Z]" bound "${relocations}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf could not read ${DRUV_LIBPAPPL}: ${status}")
  elseif(NOT bound)
    message(FATAL_ERROR
      "${DRUV_LIBPAPPL} calls none of PAPPL's own functions through the dynamic linker (it was "
      "linked with -Bsymbolic-functions, or calls them through local aliases): its calls would "
      "never reach the program's stand-ins of app/pappl13/, and their fixes would be missed. "
      "Build against a libpappl linked without -Bsymbolic-functions (Debian's libpappl-dev).")
  endif()
endif()
