# One GoogleTest executable per module, discovered by CTest:
#   lkg_unit_test(NAME SOURCES a_test.cpp ... LIBS lkg_x ... [BINARY_UNDER_TEST])
# BINARY_UNDER_TEST hands the test the built linkgauge binary's path as LINKGAUGE_BINARY.
# In a product-only build (no test libraries for the target) it declares nothing.
function(lkg_unit_test name)
  if(LINKGAUGE_PRODUCT_ONLY)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "BINARY_UNDER_TEST" "" "SOURCES;LIBS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} lkg_warnings GTest::gtest_main)
  if(arg_BINARY_UNDER_TEST)
    target_compile_definitions(${name} PRIVATE LINKGAUGE_BINARY="$<TARGET_FILE:linkgauge>")
    add_dependencies(${name} linkgauge)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
