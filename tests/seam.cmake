# The seam for PAPPL 1.3.1 kept whole: what reaches into PAPPL lives in
# app/pappl13/, each file there indexed in the README and opening with its
# fault, test and upstream release (scripts/seam-check.sh); where the app
# is built, PAPPL's and libcups' own calls reach the program's stand-ins
# (scripts/seam-link-check.sh).  Each check is also run on small trees and
# programs made to break it.
add_test(NAME Seam.OnlyAppPappl13ReachesIntoPapplEachFileIndexedAndExplained
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/seam-check.sh ${CMAKE_SOURCE_DIR})
add_test(NAME SeamCheck.NamesEachWayOfBreakingTheSeam
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/seam/seam-check-test.sh
                 ${CMAKE_SOURCE_DIR}/scripts/seam-check.sh)

if(TARGET druv-printer-app)
  add_test(NAME Seam.PapplCallsEveryStandInOfTheProgramThroughTheDynamicLinker
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/seam-link-check.sh
                   $<TARGET_FILE:druv-printer-app>)
endif()

# A library whose own call of papplFakeStandIn goes through its PLT, the
# same library linked with -Bsymbolic-functions (one soname, two folders),
# and programs standing in for that function: exported, hidden, and beside
# a stand-in for a function the library keeps private.  The programs carry
# no run path, so that a test picks the library.
set(DRUV_SEAM_DIR ${CMAKE_CURRENT_BINARY_DIR}/seam)
foreach(kind bound symbolic)
  add_library(druvseam_${kind} SHARED ${CMAKE_CURRENT_LIST_DIR}/seam/stand_in_callee.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/seam/stand_in_caller.cpp)
  target_compile_options(druvseam_${kind} PRIVATE ${DRUV_WARNINGS})
  set_target_properties(druvseam_${kind} PROPERTIES
    OUTPUT_NAME pappl LIBRARY_OUTPUT_DIRECTORY ${DRUV_SEAM_DIR}/${kind})
endforeach()
target_link_options(druvseam_symbolic PRIVATE -Wl,-Bsymbolic-functions)
foreach(kind exported hidden private)
  add_executable(druvseam_program_${kind} ${CMAKE_CURRENT_LIST_DIR}/seam/stand_in_program.cpp)
  target_compile_options(druvseam_program_${kind} PRIVATE ${DRUV_WARNINGS})
  target_link_libraries(druvseam_program_${kind} PRIVATE druvseam_bound)
  set_target_properties(druvseam_program_${kind} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${DRUV_SEAM_DIR} SKIP_BUILD_RPATH TRUE)
endforeach()
target_compile_definitions(druvseam_program_hidden PRIVATE DRUV_STAND_IN_HIDDEN)
target_compile_definitions(druvseam_program_private PRIVATE DRUV_STAND_IN_PRIVATE)
add_test(NAME SeamLinkCheck.NamesAStandInThatTheLibrarysOwnCallsMiss
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/seam/link-check-test.sh
                 ${CMAKE_SOURCE_DIR}/scripts/seam-link-check.sh
                 $<TARGET_FILE:druvseam_program_exported> $<TARGET_FILE:druvseam_program_hidden>
                 $<TARGET_FILE:druvseam_program_private> $<TARGET_FILE:druvseam_bound>
                 $<TARGET_FILE:druvseam_symbolic>)

# The configuration refuses a PAPPL other than 1.3.x, and one that binds its
# own calls inside itself (the -Bsymbolic-functions library above).
add_test(NAME Seam.TheConfigurationStopsForAPapplTheFixesDoNotFit
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/seam/configure-test.sh ${CMAKE_COMMAND}
                 ${CMAKE_SOURCE_DIR} ${DRUV_SEAM_DIR}/symbolic)
set_tests_properties(Seam.TheConfigurationStopsForAPapplTheFixesDoNotFit PROPERTIES LABELS app)
