# Small programs that tests start as processes of their own: stand-ins for
# separate programs of the system (the launcher), and the system's code run
# where it changes or ends the whole process (the log, an exit, a mount
# namespace, another user). A test never runs the system's code in a copy
# forked from its own process, whose fake servers answer on threads. Every
# test binary waits for every test program; TestProgram("NAME") finds
# tests/programs/NAME.cc's program.
set(zel_test_binaries platform_tests plinthkit_tests updater_tests tests_tests)
function(zel_test_program name)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/programs/${name}.cc)
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
  foreach(binary IN LISTS zel_test_binaries)
    if(TARGET ${binary})
      add_dependencies(${binary} ${name})
    endif()
  endforeach()
endfunction()

zel_test_program(umask_without_status platform)
zel_test_program(log_routines plinthkit)
zel_test_program(network_reader testsupport)
zel_test_program(power_cut_replace testsupport)
zel_test_program(release_fetch testsupport)
zel_test_program(box_client testsupport)
zel_test_program(updater_steps testsupport)
# The local file server in a process of its own, for the tests that lower its
# descriptor limit.
zel_test_program(file_server_helper platform)

# The launcher's stand-in and the replacement helper, whose paths reach the
# tests as macros.
add_executable(fake_launcher ${CMAKE_SOURCE_DIR}/tests/programs/fake_launcher.cc)
set_target_properties(fake_launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
if(TARGET updater_tests)
  add_dependencies(updater_tests fake_launcher)
  target_compile_definitions(updater_tests PRIVATE ZEL_FAKE_LAUNCHER="$<TARGET_FILE:fake_launcher>")
endif()
# replace_helper: the executable replacement run in a process of its own, for
# the tests that kill it or make its steps fail from outside.
add_executable(replace_helper ${CMAKE_SOURCE_DIR}/tests/programs/replace_helper.cc)
target_link_libraries(replace_helper PRIVATE platform)
set_target_properties(replace_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
if(TARGET tests_tests)
  add_dependencies(tests_tests replace_helper)
  target_compile_definitions(tests_tests PRIVATE ZEL_REPLACE_HELPER="$<TARGET_FILE:replace_helper>")
endif()
# The program built from the same sources as the next version, 24.02.01, for
# the self-update scenario, which publishes it on a fake update server. Only
# the sources that read the build values are compiled again, with values that
# differ in the version alone; everything else comes from updater_lib.
set(next_values_dir ${CMAKE_BINARY_DIR}/generated-next)
block()
  set(ZEL_BUILD_VERSION 24.02.01)
  configure_file(${CMAKE_SOURCE_DIR}/updater/build_values.h.in ${next_values_dir}/build_values.h @ONLY)
endblock()
set(next_sources ${CMAKE_SOURCE_DIR}/updater/main.cc)
foreach(source IN LISTS updater_sources)
  file(STRINGS ${source} reads_values REGEX "#include \"build_values.h\"")
  if(reads_values)
    list(APPEND next_sources ${source})
  endif()
endforeach()
add_executable(zel-server-next ${next_sources})
target_include_directories(zel-server-next BEFORE PRIVATE ${next_values_dir})
target_link_libraries(zel-server-next PRIVATE updater_lib zel_box)
set_target_properties(zel-server-next PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
if(TARGET tests_tests)
  add_dependencies(tests_tests zel-server-next)
  target_compile_definitions(tests_tests PRIVATE ZEL_NEXT_SERVER_BINARY="$<TARGET_FILE:zel-server-next>")
endif()
# The preloaded library of the kill tables (tests/kill_table.h), which numbers
# a program's file-changing calls and kills it at one. It carries no sanitizer
# runtime of its own: it is loaded into programs that have theirs.
add_library(kill_shim MODULE ${CMAKE_SOURCE_DIR}/tests/programs/kill_shim.cc)
target_compile_options(kill_shim PRIVATE -fno-sanitize=all)
target_link_options(kill_shim PRIVATE -fno-sanitize=all)
target_link_libraries(kill_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kill_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
if(TARGET tests_tests)
  add_dependencies(tests_tests kill_shim)
  target_compile_definitions(tests_tests PRIVATE ZEL_KILL_SHIM="$<TARGET_FILE:kill_shim>")
endif()
