# Small programs that tests start as stand-ins for separate programs of the
# system (the launcher). Their paths reach the tests as macros.
add_executable(fake_launcher ${CMAKE_SOURCE_DIR}/tests/programs/fake_launcher.cc)
set_target_properties(fake_launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
if(TARGET updater_tests)
  add_dependencies(updater_tests fake_launcher)
  target_compile_definitions(updater_tests PRIVATE ZEL_FAKE_LAUNCHER="$<TARGET_FILE:fake_launcher>")
endif()
