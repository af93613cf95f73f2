# The PPDs of the generic DRUV models, compiled from druv.drv with ppdc
# (Debian package cups-ppdc) into ${DRUV_PPD_DIR}.  Included from the tests
# and from the install rules, whichever comes first defines the target.
set(DRUV_PPD_DIR ${CMAKE_BINARY_DIR}/ppd)
set(DRUV_PPD_NAMES druv2203.ppd druv2300.ppd druv4203.ppd druv4300.ppd)
set(DRUV_PPD_FILES)
foreach(name IN LISTS DRUV_PPD_NAMES)
  list(APPEND DRUV_PPD_FILES ${DRUV_PPD_DIR}/${name})
endforeach()

find_program(DRUV_PPDC ppdc)
if(NOT TARGET druv-ppds)
  if(DRUV_PPDC)
    add_custom_command(
      OUTPUT ${DRUV_PPD_FILES}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${DRUV_PPD_DIR}
      COMMAND ${DRUV_PPDC} -d ${DRUV_PPD_DIR} ${CMAKE_SOURCE_DIR}/ppd/druv.drv
      DEPENDS ${CMAKE_SOURCE_DIR}/ppd/druv.drv
      COMMENT "Compiling the DRUV PPDs"
      VERBATIM)
    add_custom_target(druv-ppds ALL DEPENDS ${DRUV_PPD_FILES})
  else()
    message(FATAL_ERROR "ppdc not found: install the Debian package cups-ppdc")
  endif()
endif()
