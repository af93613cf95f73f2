# The manual pages, and the copyright file and change log that Debian wants
# in each package's document directory.  Pages and change log are
# compressed as Debian ships them: gzip -9n stores no name or time, so the
# same sources always give the same bytes.
find_program(DRUV_GZIP gzip REQUIRED)
set(DRUV_DOC_BUILD_DIR ${CMAKE_BINARY_DIR}/doc)
set(DRUV_DOC_OUTPUTS)

# druv_gzip(VAR SOURCE): builds DRUV_DOC_BUILD_DIR/NAME.gz from SOURCE, its
# path in VAR.
function(druv_gzip var source)
  get_filename_component(name ${source} NAME)
  set(copy ${DRUV_DOC_BUILD_DIR}/${name})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DRUV_DOC_BUILD_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${DRUV_GZIP} -9nf ${copy}
    DEPENDS ${source}
    VERBATIM)
  set(${var} ${copy}.gz PARENT_SCOPE)
  set(DRUV_DOC_OUTPUTS ${DRUV_DOC_OUTPUTS} ${copy}.gz PARENT_SCOPE)
endfunction()

# druv_install_man(COMPONENT PAGE...): man/PAGE into its section.
function(druv_install_man component)
  foreach(page IN LISTS ARGN)
    druv_gzip(out ${CMAKE_SOURCE_DIR}/man/${page})
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
  endforeach()
  set(DRUV_DOC_OUTPUTS ${DRUV_DOC_OUTPUTS} PARENT_SCOPE)
endfunction()

druv_install_man(driver rastertodruv.8 druv-inspect.1 druv-settings.1)
# The change log's first entry names the version being built.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)
druv_gzip(_druv_changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
set(_druv_doc_packages printer-driver-druv:driver)
if(TARGET druv-printer-app)
  druv_install_man(app druv-printer-app.8)
  list(APPEND _druv_doc_packages druv-printer-app:app)
endif()
foreach(entry IN LISTS _druv_doc_packages)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 package)
  list(GET entry 1 component)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_druv_changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(druv-docs ALL DEPENDS ${DRUV_DOC_OUTPUTS})
