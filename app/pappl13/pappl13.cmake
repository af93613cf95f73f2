# The seam for PAPPL 1.3.1: one file per fault (the README's table "PAPPL
# 1.3.1's faults and the seam's files" is their index).
set(DRUV_PAPPL13_DIR ${CMAKE_CURRENT_LIST_DIR})
# Parts of the library: they use PAPPL's public API, or private symbols of
# its library looked up or declared here.
set(DRUV_PAPPL13_SOURCES
  ${DRUV_PAPPL13_DIR}/crashing-jobs.cpp
  ${DRUV_PAPPL13_DIR}/darkness-levels.cpp
  ${DRUV_PAPPL13_DIR}/everywhere-attributes.cpp
  ${DRUV_PAPPL13_DIR}/ipp-nesting.cpp
  ${DRUV_PAPPL13_DIR}/job-ids.cpp
  ${DRUV_PAPPL13_DIR}/jpeg-filter.cpp
  ${DRUV_PAPPL13_DIR}/modify-device.cpp
  ${DRUV_PAPPL13_DIR}/operation-rights.cpp
  ${DRUV_PAPPL13_DIR}/png-filter.cpp
  ${DRUV_PAPPL13_DIR}/printer-advertising.cpp
  ${DRUV_PAPPL13_DIR}/printer-device.cpp
  ${DRUV_PAPPL13_DIR}/raster-job.cpp
  ${DRUV_PAPPL13_DIR}/saved-defaults.cpp
  ${DRUV_PAPPL13_DIR}/server-path.cpp
  ${DRUV_PAPPL13_DIR}/session-key.cpp
  ${DRUV_PAPPL13_DIR}/state-file.cpp
  ${DRUV_PAPPL13_DIR}/status-command.cpp
  ${DRUV_PAPPL13_DIR}/submit-copies.cpp
  ${DRUV_PAPPL13_DIR}/submit-job-name.cpp
  ${DRUV_PAPPL13_DIR}/submit-status.cpp
  ${DRUV_PAPPL13_DIR}/web-pages.cpp)
# Stand-ins for functions of libcups and PAPPL, defined in the program so
# that PAPPL's library calls them: the program links these, the tests'
# library does not.
set(DRUV_PAPPL13_HOOKS
  ${DRUV_PAPPL13_DIR}/answer-collections.cpp
  ${DRUV_PAPPL13_DIR}/answer-values.cpp
  ${DRUV_PAPPL13_DIR}/array-cursor.cpp
  ${DRUV_PAPPL13_DIR}/attribute-cursor.cpp
  ${DRUV_PAPPL13_DIR}/authorized-changes.cpp
  ${DRUV_PAPPL13_DIR}/client-connections.cpp
  ${DRUV_PAPPL13_DIR}/defaults-page-lengths.cpp
  ${DRUV_PAPPL13_DIR}/driver-defaults.cpp
  ${DRUV_PAPPL13_DIR}/ended-job-files.cpp
  ${DRUV_PAPPL13_DIR}/file-devices.cpp
  ${DRUV_PAPPL13_DIR}/job-history.cpp
  ${DRUV_PAPPL13_DIR}/next-job.cpp
  ${DRUV_PAPPL13_DIR}/page-strings.cpp
  ${DRUV_PAPPL13_DIR}/preview-paths.cpp
  ${DRUV_PAPPL13_DIR}/print-options.cpp
  ${DRUV_PAPPL13_DIR}/printer-location.cpp
  ${DRUV_PAPPL13_DIR}/ready-media.cpp
  ${DRUV_PAPPL13_DIR}/request-read.cpp
  ${DRUV_PAPPL13_DIR}/saved-before-answer.cpp)

# PAPPL's library must call its own functions through the dynamic linker.
include(${DRUV_PAPPL13_DIR}/pappl-calls.cmake)
