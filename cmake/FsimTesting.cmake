# fsim_add_tests(<name> LABEL <label> SOURCES <files...> LIBS <libs...>)
#
# Builds one GoogleTest executable and registers each of its tests with CTest,
# labelled with the component (top folder) it belongs to, so that
# `ctest -L <label>` runs one component.
function(fsim_add_tests name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} fsim_test_main GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
