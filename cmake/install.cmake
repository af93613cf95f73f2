# Installation as a CUPS driver: the filter where the scheduler runs filters,
# the PPDs where "lpinfo -m" finds them (as druv/druv4203.ppd and so on).
# Both places belong to CUPS, whatever CMAKE_INSTALL_PREFIX says; DESTDIR
# still applies for staged installs.  Component "driver" holds just these.
include(${CMAKE_SOURCE_DIR}/ppd/ppd.cmake)

find_program(DRUV_CUPS_CONFIG cups-config)
set(_druv_serverbin /usr/lib/cups)
set(_druv_datadir /usr/share/cups)
if(DRUV_CUPS_CONFIG)
  execute_process(COMMAND ${DRUV_CUPS_CONFIG} --serverbin
                  OUTPUT_VARIABLE _druv_serverbin OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${DRUV_CUPS_CONFIG} --datadir
                  OUTPUT_VARIABLE _druv_datadir OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(DRUV_CUPS_SERVERBIN ${_druv_serverbin} CACHE PATH
    "CUPS server directory; the filter goes into its filter/ directory")
set(DRUV_CUPS_DATADIR ${_druv_datadir} CACHE PATH
    "CUPS data directory; the PPDs go into its model/druv/ directory")

# CUPS runs a filter only when it is not writable by group or others.
install(TARGETS rastertodruv
        RUNTIME DESTINATION ${DRUV_CUPS_SERVERBIN}/filter COMPONENT driver
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${DRUV_PPD_FILES}
        DESTINATION ${DRUV_CUPS_DATADIR}/model/druv COMPONENT driver
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
