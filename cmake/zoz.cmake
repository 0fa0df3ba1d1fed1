# zoz_add_test(<name> <sources...>)
# One GoogleTest executable per subsystem folder. It links the whole library
# and knows where the built program is, for the tests that run it as a process.
function(zoz_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive zoz -Wl,--no-whole-archive
                        zoztestsupport GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(${name} PRIVATE
    ZOZ_PROGRAM_PATH="$<TARGET_FILE:zozuzar>"
    ZOZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZOZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${name} zozuzar)
  # The tests' own sources are glue around the library, which keeps the
  # build type's optimisation: compiled lighter (line tables only for the
  # stack traces), they build two to three times faster, the sanitized
  # build most of all.
  target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
  # Read after the tests just discovered (see test_costs.cmake).
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_SOURCE_DIR}/cmake/test_costs.cmake)
endfunction()
