# Installation as a CUPS driver: the filter where the scheduler runs filters,
# the PPDs where "lpinfo -m" finds them (as druv/druv4203.ppd and so on), the
# tools, their manual pages and the copyright file.  Component "driver" holds
# all of these.
#
# Where the CUPS files go:
#   - by default, cups-config's directories, whatever CMAKE_INSTALL_PREFIX
#     says: the scheduler runs filters from its own directory only;
#   - with CMAKE_INSTALL_PREFIX given on the command line, PREFIX/lib/cups
#     and PREFIX/share/cups, so that everything stays under the prefix;
#   - DRUV_CUPS_SERVERBIN and DRUV_CUPS_DATADIR name them outright.
# An install prefix other than the configured one ("cmake --install
# --prefix DIR", or CPack's staging directory) moves them under that prefix
# like every other file.  DESTDIR applies as usual.
include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)

set(DRUV_CUPS_SERVERBIN "" CACHE PATH
    "CUPS server directory; the filter goes into its filter/ directory (empty: automatic)")
set(DRUV_CUPS_DATADIR "" CACHE PATH
    "CUPS data directory; the PPDs go into its model/druv/ directory (empty: automatic)")

# CMake says whether the prefix is its default on the first run only; keep
# the default, so that a prefix given on a later run still counts as given.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(DRUV_DEFAULT_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL "the default install prefix")
endif()
if(DEFINED DRUV_DEFAULT_PREFIX AND CMAKE_INSTALL_PREFIX STREQUAL DRUV_DEFAULT_PREFIX)
  set(_druv_prefix_given OFF)
else()
  set(_druv_prefix_given ON)
endif()

find_program(DRUV_CUPS_CONFIG cups-config)

# druv_cups_dir(VAR SETTING FLAG FALLBACK SUBDIR): the directory in VAR, and
# in VAR_REL its path below the prefix (SUBDIR when it lies elsewhere).
function(druv_cups_dir var setting flag fallback subdir)
  if(NOT setting STREQUAL "")
    set(dir "${setting}")
  elseif(_druv_prefix_given)
    set(dir "${CMAKE_INSTALL_PREFIX}/${subdir}")
  else()
    set(dir "${fallback}")
    if(DRUV_CUPS_CONFIG)
      execute_process(COMMAND ${DRUV_CUPS_CONFIG} ${flag} RESULT_VARIABLE failed
                      OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT failed AND IS_ABSOLUTE "${answer}")
        set(dir "${answer}")
      endif()
    endif()
  endif()
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  set(rel "${subdir}")
  cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${dir}" NORMALIZE under)
  if(under)
    file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${dir}")
  endif()
  set(${var} "${dir}" PARENT_SCOPE)
  set(${var}_REL "${rel}" PARENT_SCOPE)
endfunction()

druv_cups_dir(_druv_serverbin "${DRUV_CUPS_SERVERBIN}" --serverbin /usr/lib/cups lib/cups)
druv_cups_dir(_druv_datadir "${DRUV_CUPS_DATADIR}" --datadir /usr/share/cups share/cups)
set(DRUV_DOC_SUBDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/printer-driver-druv)

# Where every file goes, as scripts/install-check.sh reads it back.
message(STATUS "Install: filter     ${_druv_serverbin}/filter")
message(STATUS "Install: PPDs       ${_druv_datadir}/model/druv")
message(STATUS "Install: programs   ${CMAKE_INSTALL_FULL_BINDIR}")
message(STATUS "Install: manuals    ${CMAKE_INSTALL_FULL_MANDIR}")
message(STATUS "Install: documents  ${CMAKE_INSTALL_PREFIX}/${DRUV_DOC_SUBDIR}")
message(STATUS "Install: with --prefix DIR: DIR/${_druv_serverbin_REL}/filter, "
               "DIR/${_druv_datadir_REL}/model/druv, DIR/${CMAKE_INSTALL_BINDIR}, "
               "DIR/${CMAKE_INSTALL_MANDIR}, DIR/${DRUV_DOC_SUBDIR}")

# The CUPS directories are chosen when installing, against the prefix of
# that moment; the rules below take them from these variables.  Absolute
# destinations keep CMake from putting the prefix in front a second time.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    set(_druv_serverbin \"${_druv_serverbin}\")
    set(_druv_datadir \"${_druv_datadir}\")
  else()
    set(_druv_serverbin \"\${CMAKE_INSTALL_PREFIX}/${_druv_serverbin_REL}\")
    set(_druv_datadir \"\${CMAKE_INSTALL_PREFIX}/${_druv_datadir_REL}\")
  endif()
  string(REGEX REPLACE \"^/+\" \"\" _druv_filter_dir \"\${_druv_serverbin}/filter\")
  string(REGEX REPLACE \"^/+\" \"\" _druv_model_dir \"\${_druv_datadir}/model/druv\")
" COMPONENT driver)

# CUPS runs a filter only when it is not writable by group or others.
install(TARGETS rastertodruv
        RUNTIME DESTINATION "/\${_druv_filter_dir}" COMPONENT driver
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${DRUV_PPD_FILES}
        DESTINATION "/\${_druv_model_dir}" COMPONENT driver
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The manual pages, copyright and change log: cmake/docs.cmake.
